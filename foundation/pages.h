// Zeroed memory that stays out of the process until it is written, for records much larger
// than what a loaded, unplayed track writes of them: the C allocator would hand such blocks
// out of pages it has already brought in (recycled blocks), so that untouched bytes still cost
// resident memory, and the blocks a loaded track keeps would spread over more pages than it
// writes. The pages come in when first written; a caller that must not fault later (the audio
// thread's first blocks) writes them beforehand on the control side.
//
// Spans are carved out of a few large mappings shared by the process, so that a track's many
// records cost no system call each, neither when taken nor when given back. A span given back
// is emptied (its pages leave memory and read as zeroes again) later, together with the spans
// given back beside it: at a trim, when its pages are handed out again, or once more than a
// few megabytes wait, whichever comes first. Very large requests get a mapping of their own.
//
// Threads: any, but never the render path (the calls take a lock and make system calls).
#ifndef TQ_FOUNDATION_PAGES_H
#define TQ_FOUNDATION_PAGES_H

#include <cstddef>

// bytes of zeroes, page-aligned, none of them resident yet; nullptr when the memory cannot be
// had or for 0 bytes.
void *tq_timeline_pages_map(size_t bytes);
// Releases what tq_timeline_pages_map gave for the same bytes; nullptr is accepted.
void tq_timeline_pages_unmap(void *pages, size_t bytes);
// Empties every span given back since the last trim, with one call per run of free pages that
// holds any: a caller that has just given many spans back (a track's teardown) trims once, so
// that their memory leaves the process now and at the cost of a few calls.
void tq_timeline_pages_trim(void);
// Brings the pages of bytes at p into memory, their contents unchanged: in one call where the
// system has it, which costs far less than faulting them in one by one.
void tq_timeline_pages_bring_in(void *p, size_t bytes);

// The same for a block just allocated that its caller is about to write whole, where that is
// cheaper than letting its writes fault the fresh pages in: a block of a few pages or more.
// Smaller blocks are left to their writes, since the call itself costs about what a fault does.
void tq_timeline_pages_bring_in_block(void *p, size_t bytes);

// A stretch of memory to bring in.
struct tq_timeline_pages_range {
    void *p;
    size_t bytes;
};
// Brings in the n ranges (reordered in place by address): ranges whose pages adjoin come in
// with one call, as records carved out of one mapping one after another often do.
void tq_timeline_pages_bring_in_all(tq_timeline_pages_range *ranges, int n);

#endif
