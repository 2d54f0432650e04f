#pragma once
// A git stand-in for kill tests: real git, but at a point the test arms (the text of
// DIR/point) it leaves exactly what git leaves there and then waits to be killed with the
// program that started it, touching DIR/reached first (or, while DIR/die exists, dies at
// once as a killed git would):
//   entry      the new worktree's entry, locked before anything else, its branch made;
//   commondir  the entry, its folder and an empty commondir, which every worktree command
//              of the repository then dies reading;
//   gitdir     the entry with its gitdir, the folder with its ".git", no commondir yet (git
//              unlocks such an entry but will not remove it);
//   dotgit     the entry with its gitdir, the folder with an empty ".git" (git killed writing it);
//   lock       the whole worktree, with its provisioning lock still on;
//   packed     packed-refs.lock while a branch deletion runs; after a second the lock goes,
//              DIR/point with it, and the deletion runs (DIR/finished marks its end).
#include <filesystem>
#include <fstream>
#include <string>

namespace support {

inline constexpr const char* kKillingGit = R"SH(#!/bin/sh
real='@REAL@'
dir='@DIR@'
point=$(cat "$dir/point" 2>/dev/null)
sub=; prev=; path=; start=; branch=; reason=; after=
for a in "$@"; do
  if [ -n "$after" ]; then if [ -z "$path" ]; then path=$a; else start=$a; fi; continue; fi
  case "$prev" in -b) branch=$a;; --reason) reason=$a;; esac
  if [ "$sub" = worktree ] && [ "$a" = add ]; then sub=add; fi
  if [ -z "$sub" ] && { [ "$a" = worktree ] || [ "$a" = branch ]; }; then sub=$a; fi
  if [ "$sub" = add ] && [ "$a" = -- ]; then after=1; fi
  prev=$a
done
# At the point: wait to be killed with the program, or (when "$dir/die" exists) die at once
# as a killed git would.
at_point() { if [ -e "$dir/die" ]; then kill -9 $$; fi; exec sleep 60; }
common() { (cd "$("$real" rev-parse --git-common-dir)" && pwd -P); }
if [ "$sub" = add ] && [ -n "$point" ]; then
  c=$(common); name=$(basename "$path"); e="$c/worktrees/$name"
  case "$point" in
    entry|commondir|gitdir|dotgit)
      "$real" branch "$branch" "$start" || exit 1
      mkdir -p "$e"; printf '%s\n' "$reason" > "$e/locked"
      if [ "$point" != entry ]; then
        mkdir -p "$path"; printf '%s/.git\n' "$(cd "$path" && pwd -P)" > "$e/gitdir"
        if [ "$point" = dotgit ]; then : > "$path/.git"; else printf 'gitdir: %s\n' "$e" > "$path/.git"; fi
        if [ "$point" = commondir ]; then : > "$e/commondir"; fi
      fi
      touch "$dir/reached"; at_point;;
    lock)
      "$real" "$@" || exit $?
      touch "$dir/reached"; at_point;;
  esac
fi
if [ "$sub" = branch ] && [ "$point" = packed ]; then
  c=$(common); : > "$c/packed-refs.lock"; touch "$dir/reached"; sleep 1
  rm -f "$c/packed-refs.lock" "$dir/point"; "$real" "$@"; status=$?; touch "$dir/finished"; exit $status
fi
exec "$real" "$@"
)SH";

// Writes a git stand-in SCRIPT to PROGRAM (executable), its @REAL@ the real git and its @DIR@
// the folder that arms it.
inline void place_git_stand_in(std::string script, const std::filesystem::path& program,
                               const std::filesystem::path& real, const std::filesystem::path& dir) {
    script.replace(script.find("@REAL@"), 6, real.string());
    script.replace(script.find("@DIR@"), 5, dir.string());
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << script;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// Writes the stand-in to PROGRAM (executable), running REAL and armed through DIR.
inline void place_killing_git(const std::filesystem::path& program, const std::filesystem::path& real,
                              const std::filesystem::path& dir) {
    place_git_stand_in(kKillingGit, program, real, dir);
}

}  // namespace support
