// The line of waiters behind both of the module's locks; lock.hpp states its
// contract.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace movrel {

struct Waiter;

enum class Kind : unsigned char { exclusion, order };

struct Line {
    explicit Line(Kind line_kind) noexcept : kind(line_kind) {}

    Kind kind;
    bool unusable = false;    // a forked child's exclusion: see after_fork
    unsigned long owner = 0;  // the holder's thread ident, while depth > 0
    unsigned long depth = 0;  // acquisitions the holder has not given back
    std::uint64_t holds = 0;  // counts the holds: a waiter tells one that lasts
    Waiter *first = nullptr;  // the line, longest waiter first
    Waiter *last = nullptr;
    Waiter *woken = nullptr;  // woken, and yet to run
    std::int64_t moved = 0;   // when the line last moved: joined empty, or served
};

enum class Entered {
    held,    // this thread holds the lock now
    passed,  // an order only: the thread goes on without it
    failed,  // an exception is set; nothing is held
    again,   // a signal handler forked: this is the child, whose lines are not the parent's
};

// Takes the lock for this thread: at once when it is free or this thread's.
[[nodiscard]] inline Entered enter(Line &line, unsigned long self, bool write) noexcept;
[[nodiscard]] Entered wait_in_line(Line &line, unsigned long self, bool write) noexcept;
// Gives back one acquisition of a lock this thread holds.
inline void leave(Line &line) noexcept;
void serve(Line &line) noexcept;

// In a forked child, before anything else runs: the line emptied, and a lock
// that another thread held or waited for made unusable (an exclusion) or
// free (an order).
void after_fork(Line &line, unsigned long self) noexcept;
// In a forked child, after every line's after_fork: waits from before the
// fork, the forking thread's own included, start again.
void forget_waiters_after_fork() noexcept;

inline void take(Line &line, unsigned long self) noexcept {
    line.owner = self;
    line.depth = 1;
    ++line.holds;
}
// Free, with nobody in line: a table may let it go.
[[nodiscard]] inline bool idle(const Line &line) noexcept {
    return line.depth == 0 && line.first == nullptr;
}

inline Entered enter(Line &line, unsigned long self, bool write) noexcept {
    if (line.depth == 0) {
        take(line, self);
        return Entered::held;
    }
    if (line.owner == self) {
        ++line.depth;
        return Entered::held;
    }
    return wait_in_line(line, self, write);
}

inline void leave(Line &line) noexcept {
    if (--line.depth == 0 && line.first != nullptr) {
        serve(line);
    }
}

}  // namespace movrel
