// The translation unit that carries the precompiled header sets; it defines nothing.
