// Zeroed memory that stays out of the process until it is written: a mapping of its own,
// which the C allocator would otherwise hand out dirty (and then clear page by page) once it
// has recycled large blocks. For records much larger than what a loaded, unplayed track
// reads of them: the pages come in when first written, and a caller that must not fault
// later (the audio thread's first blocks) writes them beforehand on the control side.
//
// Threads: any, but never the render path (both calls are system calls).
#ifndef TQ_AUDIO_PAGES_H
#define TQ_AUDIO_PAGES_H

#include <cstddef>

// bytes of zeroes, none of them resident yet; nullptr when the memory cannot be had or for
// 0 bytes.
void *tq_audio_pages_map(size_t bytes);
// Releases what tq_audio_pages_map gave for the same bytes; nullptr is accepted.
void tq_audio_pages_unmap(void *pages, size_t bytes);
// Brings the pages of bytes at p into memory, their contents unchanged: in one call where the
// system has it, which costs far less than faulting them in one by one.
void tq_audio_pages_bring_in(void *p, size_t bytes);

#endif
