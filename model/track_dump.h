// Debug dumps of the track model: indented, XML-like text for a developer's eyes. Nothing
// reads it back. Every line starts with two blanks per indent level.
#ifndef TQ_MODEL_TRACK_DUMP_H
#define TQ_MODEL_TRACK_DUMP_H

#include <cstdio>

#include "model/scale.h"
#include "model/track_model.h"
#include "model/tuning.h"

// The identity, transport, performers, sequences, controls, media and markers of a model.
void tq_timeline_track_model_debug_dump(const tq_timeline_track_model *model, FILE *stream, int indent);
// The tempi, time signatures, roots, scales and tunings with their entries.
void tq_timeline_track_transport_debug_dump(const tq_timeline_track_model *model, FILE *stream);
void tq_timeline_track_object_debug_dump(const tq_timeline_track_object *entry, FILE *stream, int indent);
void tq_timeline_scale_debug_dump(const tq_timeline_scale *scale, FILE *stream, int indent);
void tq_timeline_tuning_debug_dump(const tq_timeline_tuning *tuning, FILE *stream, int indent);
// "<darray N/>" without a line end for an empty array; else the values on one line.
void tq_timeline_darray_debug_dump(const double *values, int count, FILE *stream, int indent);

#endif
