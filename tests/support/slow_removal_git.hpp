#pragma once
// A git stand-in for removals that outlast their deadline: real git, but while DIR/remove
// holds a mode, a `worktree remove` of a folder that still has its ".git" touches
// DIR/entered and then
//   cut SECONDS  deletes the folder's ".git" first and its files one at a time, SECONDS
//                apart, until it is killed: what git's own walk over a large checkout leaves
//                when its deadline cuts it (the ".git" file goes somewhere along the walk);
//   wait SECONDS waits that long, then removes as git does;
//   hold         waits while DIR/remove exists (up to 20 s), then removes as git does.
#include <filesystem>
#include <string>

#include "support/killing_git.hpp"

namespace support {

inline constexpr const char* kSlowRemovalGit = R"SH(#!/bin/sh
real='@REAL@'
dir='@DIR@'
mode=$(cat "$dir/remove" 2>/dev/null)
sub=; last=
for a in "$@"; do
  if [ "$sub" = worktree ] && [ "$a" = remove ]; then sub=remove; fi
  if [ -z "$sub" ] && [ "$a" = worktree ]; then sub=worktree; fi
  last=$a
done
if [ "$sub" = remove ] && [ -n "$mode" ] && [ -e "$last/.git" ]; then
  touch "$dir/entered"
  case "$mode" in
    cut*)
      pause=${mode#cut }
      rm -f "$last/.git"
      for f in $(ls -A "$last"); do rm -rf "$last/$f"; sleep "$pause" & wait $!; done
      exit 1;;
    wait*) sleep "${mode#wait }" & wait $!;;
    hold)
      i=0; while [ -e "$dir/remove" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done;;
  esac
fi
exec "$real" "$@"
)SH";

// Writes the stand-in to PROGRAM (executable), running REAL and armed through DIR.
inline void place_slow_removal_git(const std::filesystem::path& program, const std::filesystem::path& real,
                                   const std::filesystem::path& dir) {
    place_git_stand_in(kSlowRemovalGit, program, real, dir);
}

}  // namespace support
