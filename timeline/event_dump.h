// Diagnostic text for one event or one event sequence, written to a stream. The lane's dump
// prints its sequence through these; nothing on the playing path calls them.
#ifndef TQ_TIMELINE_EVENT_DUMP_H
#define TQ_TIMELINE_EVENT_DUMP_H

#include <cstdio>

#include "timeline/event.h"

// nullptr stream: standard output. indent blanks before each line of this level.
void tq_timeline_event_debug_dump(const tq_timeline_event *event, FILE *stream, int indent);
void tq_timeline_event_sequence_debug_dump(const tq_timeline_event_sequence *seq, FILE *stream, int indent);

#endif
