#pragma once
// A git stand-in for merges that outlast their deadline: real git throughout, but while
// DIR/merge holds "<pace> <leave> [<mark>]", a `merge --no-ff` runs the real merge
//   slow   throttled (let run 20 ms, stopped 480 ms, over and over), so that a merge of a
//          few seconds takes minutes and its deadline cuts it while it writes the checkout;
//          once the file MARK is in the work tree it stays stopped, so that the cut finds
//          it part-way through the checkout however fast the machine;
//   held   stopped from its start.
// SIGTERM reaches the real git (continued, so that it can remove its lock files); once it
// has ended, the stand-in leaves the git folder as another program would, by LEAVE:
//   none   nothing more;
//   fifo   a FIFO at MERGE_HEAD (a reader of it would wait for ever);
//   lock   MERGE_HEAD.lock, as a program writing MERGE_HEAD holds it;
// and touches DIR/cut. A child of its own outlives it by a second.
#include <filesystem>
#include <string>

#include "support/killing_git.hpp"

namespace support {

inline constexpr const char* kThrottledMergeGit = R"SH(#!/bin/sh
real='@REAL@'
dir='@DIR@'
mode=$(cat "$dir/merge" 2>/dev/null)
merging=
for a in "$@"; do if [ "$a" = --no-ff ]; then merging=1; fi; done
if [ -z "$merging" ] || [ -z "$mode" ]; then exec "$real" "$@"; fi
pace=$(echo "$mode" | cut -d' ' -f1); leave=$(echo "$mode" | cut -d' ' -f2); mark=$(echo "$mode" | cut -d' ' -f3)
"$real" "$@" &
run=$!
if [ "$pace" = held ]; then kill -STOP $run; fi
(sleep 1) &
ended() {
  kill -CONT $run 2>/dev/null
  wait $run; status=$?
  case "$leave" in
    fifo) mkfifo "$GIT_DIR/MERGE_HEAD";;
    lock) : > "$GIT_DIR/MERGE_HEAD.lock";;
  esac
  touch "$dir/cut"
  exit $status
}
trap ended TERM
while [ "$pace" = held ]; do sleep 1 & wait $!; done
while :; do
  case $(cut -d' ' -f3 /proc/$run/stat 2>/dev/null) in Z|'') break;; esac
  sleep 0.02 & wait $!
  kill -STOP $run 2>/dev/null
  if [ -n "$mark" ] && [ -e "$GIT_WORK_TREE/$mark" ]; then pace=held; break; fi
  sleep 0.48 & wait $!
  kill -CONT $run 2>/dev/null
done
while [ "$pace" = held ]; do sleep 1 & wait $!; done
wait $run
)SH";

// Writes the stand-in to PROGRAM (executable), running REAL and armed through DIR.
inline void place_throttled_merge_git(const std::filesystem::path& program, const std::filesystem::path& real,
                                      const std::filesystem::path& dir) {
    place_git_stand_in(kThrottledMergeGit, program, real, dir);
}

}  // namespace support
