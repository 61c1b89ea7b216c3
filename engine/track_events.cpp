// The events a track's lanes play: the performers' notes and audio items with the sinks
// their graphs make, script and loop markers, transport changes, bars and parts.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/track.h"
#include "engine/track_internal.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "model/pitch.h"
#include "scripting/script_sink.h"
#include "timeline/lane.h"
#include "timeline/logic.h"
#include "timeline/note_sink.h"
#include "timeline/osc_dispatch.h"
#include "timeline/sink.h"

#define TRACK_INIT_LOG(level, ...) \
    tq_timeline_logger_##level(&TQ_DEFAULT_LOG, "tq_timeline_track_init", __LINE__, __VA_ARGS__)

namespace {

// Every message a track makes, a scale's whole text included.
constexpr int kMessageSize = TQ_TIMELINE_NOTE_SINK_SCALE_TEXT_SIZE + 512;
constexpr int kScaleTextSize = TQ_TIMELINE_NOTE_SINK_SCALE_TEXT_SIZE;
static_assert(kScaleTextSize >= 11 + TQ_TIMELINE_SCALE_MAX_NOTES * 26, "a scale of notes below 10^16 must fit");
constexpr int kTextSize = 128; // chord texts: at most 127 characters
constexpr int64_t kBeat = 1000000;
constexpr int64_t kDefaultBarLength = 4000000;
constexpr int kBarGrowth = 128;
// Beat events of generated bars stop here too: one bar of a huge length must not make an
// event per beat without end. Each is an event with its own payload, so this bounds the
// time and memory one document's bars take.
constexpr int64_t kMaxGeneratedBeats = 4 * (int64_t)TQ_TIMELINE_TRACK_MAX_GENERATED_BARS;
constexpr int kLaneFirstPerformer = TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES;
const char kPartPrefix[] = "part: ";

tq_timeline_osc_value f32(float v)
{
    tq_timeline_osc_value x{};
    x.f = v;
    return x;
}

tq_timeline_osc_value i32(int32_t v)
{
    tq_timeline_osc_value x{};
    x.i = v;
    return x;
}

tq_timeline_osc_value str(const char *s)
{
    tq_timeline_osc_value x{};
    x.s.data = s;
    x.s.len = (int32_t)strlen(s);
    return x;
}

template <typename T>
const T *at(const tq_timeline_array &arr, int i)
{
    return static_cast<const T *>(tq_timeline_array_get_ptr(&arr, i));
}

// ---- Performer events ----------------------------------------------------------------------

// Degrees of a note block follow the sequence's scale and root lists, whose offsets count
// from the sequence's start, or else the model's, whose offsets are track positions (where
// the transport plays them). Each cursor stands on the last entry that has begun at the
// note: it moves on over every entry passed since the previous note, and starts over for a
// note written before that one. One cursor serves all the blocks of a track, a block at a
// time (cursor_start).
struct degree_cursor {
    const tq_timeline_array *scales;
    const tq_timeline_array *roots;
    int64_t scales_origin; // added to a note's offset in its sequence to compare with the entries
    int64_t roots_origin;
    int scale_at;
    int root_at;
    tq_timeline_scale fallback_scale;
    tq_timeline_tuning tuning;
    // Degrees of the pitches met under the current scale and root entries: a block plays
    // the same few pitches again and again. A pitch's entry holds while its stamp is the
    // generation, which moves on whenever either cursor moves.
    uint32_t generation;
    uint32_t stamp[128];
    double degree[128];
    // The block has no scale and no root entry: its degrees follow from the pitch alone, the
    // same in every such block.
    bool plain;
};

void cursor_init(degree_cursor *c)
{
    tq_timeline_scale_set_default(&c->fallback_scale);
    tq_timeline_tuning_set_string(&c->tuning, "et12", 4);
    c->generation = 1;
    memset(c->stamp, 0, sizeof c->stamp);
    c->plain = false;
}

// Sets the cursor on the block's lists. The degrees met so far stay known from one plain
// block to the next: most tracks set no scale, and their blocks play the same pitches.
void cursor_start(degree_cursor *c, const tq_timeline_track_model *model, const tq_timeline_track_sequence *seq)
{
    const bool own_scales = tq_timeline_array_get_length(&seq->scales) > 0;
    const bool own_roots = tq_timeline_array_get_length(&seq->roots) > 0;
    c->scales = own_scales ? &seq->scales : &model->scales;
    c->roots = own_roots ? &seq->roots : &model->roots;
    c->scales_origin = own_scales ? 0 : seq->offset;
    c->roots_origin = own_roots ? 0 : seq->offset;
    c->scale_at = 0;
    c->root_at = 0;
    const bool plain = tq_timeline_array_get_length(c->scales) == 0 && tq_timeline_array_get_length(c->roots) == 0;
    if (!(plain && c->plain))
        ++c->generation;
    c->plain = plain;
}

void cursor_step(const tq_timeline_array *list, int *at_index, int64_t position)
{
    const int n = tq_timeline_array_get_length(list);
    if (*at_index > 0 && position < at<tq_timeline_track_object>(*list, *at_index)->offset)
        *at_index = 0;
    while (*at_index + 1 < n && position >= at<tq_timeline_track_object>(*list, *at_index + 1)->offset)
        ++*at_index;
}

double cursor_degree(degree_cursor *c, const tq_timeline_track_sequence_item *item)
{
    const int scale_was = c->scale_at, root_was = c->root_at;
    cursor_step(c->scales, &c->scale_at, tq_timeline_sat_add_i64(c->scales_origin, item->offset));
    cursor_step(c->roots, &c->root_at, tq_timeline_sat_add_i64(c->roots_origin, item->offset));
    if (c->scale_at != scale_was || c->root_at != root_was)
        ++c->generation;
    const int pitch = item->pitch;
    if (pitch >= 0 && c->stamp[pitch] == c->generation)
        return c->degree[pitch];
    const tq_timeline_track_object *s = at<tq_timeline_track_object>(*c->scales, c->scale_at);
    const tq_timeline_track_object *r = at<tq_timeline_track_object>(*c->roots, c->root_at);
    const double degree = tq_timeline_scale_get_degree_for_midi_pitch(s ? &s->scale : &c->fallback_scale, &c->tuning,
                                                                      (double)pitch, r ? (double)r->root : 0.0);
    if (pitch >= 0) {
        c->stamp[pitch] = c->generation;
        c->degree[pitch] = degree;
    }
    return degree;
}

// The payloads of the note messages made so far, by their bytes: a track's blocks play the
// same few notes again and again, so its events share one payload per message rather than
// holding a block each (a sink that changes a message copies it first). Holds a reference to
// each payload until released; a full or missing table only stops the sharing.
struct note_payloads {
    static constexpr uint32_t kSlots = 1024; // filled to at most three quarters
    tq_timeline_osc_data **slots;            // nullptr until first used, or when it could not be had
    uint32_t used;
    bool tried;
};

// A message is whole words of four bytes.
uint32_t message_hash(const uint8_t *msg, int size)
{
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (int k = 0; k + 4 <= size; k += 4) {
        uint32_t w;
        memcpy(&w, msg + k, 4);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    }
    return (uint32_t)(h >> 32);
}

// An OSC event of the message, sharing the payload of an equal message made before. The
// size, or the payload's error with the event untouched.
int shared_osc_event(note_payloads *cache, tq_timeline_event *ev, int64_t offset, int64_t duration, const uint8_t *msg,
                     int size)
{
    if (!cache->tried) {
        cache->tried = true;
        cache->slots = static_cast<tq_timeline_osc_data **>(calloc(note_payloads::kSlots, sizeof(*cache->slots)));
    }
    uint32_t slot = message_hash(msg, size) & (note_payloads::kSlots - 1);
    for (; cache->slots && cache->slots[slot]; slot = (slot + 1) & (note_payloads::kSlots - 1)) {
        tq_timeline_osc_data *data = cache->slots[slot];
        if (data->size != size || memcmp(data->bytes, msg, (size_t)size) != 0)
            continue;
        *ev = tq_timeline_event{};
        ev->type = TQ_TIMELINE_EVENT_TYPE_OSC;
        ev->offset = offset;
        ev->duration = duration;
        ev->payload = tq_timeline_refcounted_incref(&data->ref);
        ev->lane_index = -1;
        ev->sink_index = -1;
        ev->output_index = -1;
        return size;
    }
    const int r = tq_timeline_event_init_osc(ev, offset, duration, msg, (uint32_t)size);
    if (r >= 0 && cache->slots && cache->used < note_payloads::kSlots / 4 * 3) {
        cache->slots[slot] = reinterpret_cast<tq_timeline_osc_data *>(tq_timeline_refcounted_incref(ev->payload));
        ++cache->used;
    }
    return r;
}

void note_payloads_release(note_payloads *cache)
{
    for (uint32_t k = 0; cache->slots && k < note_payloads::kSlots; ++k)
        if (cache->slots[k])
            tq_timeline_refcounted_decref(&cache->slots[k]->ref);
    free(cache->slots);
    *cache = note_payloads{};
}

// The events a performer's blocks make, gathered over all its blocks and sequences and added
// to the lanes once: a performer of many blocks must not sort its lane once per block.
struct performer_batches {
    track_event_batch notes;   // "/on" and "/of" of note blocks; a failure ends construction
    track_event_batch scripts; // "/noteon" and "/noteof" of script blocks; dropped on failure
    track_event_batch plays;   // "/audio/play" on the performer's lane
    track_event_batch ends;    // "/audio/end" on lane 3
    note_payloads payloads;
    degree_cursor degrees;
};

// "/on" and "/of" of a note block; a failure ends construction. A note's two messages carry
// the same values under addresses of one length: the message is encoded once, and the
// note-off's made from it by changing the address's last letter.
int note_block_events(tq_timeline_track *track, const tq_timeline_track_sequence *seq, track_event_batch *batch,
                      note_payloads *payloads, degree_cursor *cursor)
{
    cursor_start(cursor, track->model, seq);
    // Every note's message has the same head: it is written once, and each note its values.
    uint8_t msg[kMessageSize];
    const int head = tq_timeline_osc_head_encode(msg, sizeof msg, "/on", 3, "dff", TQ_TIMELINE_NOTE_GATE_NUM_VALUES);
    if (head < 0)
        return head;
    const int n = tq_timeline_array_get_length(&seq->items);
    for (int k = 0; k < n; ++k) {
        const auto *item = at<tq_timeline_track_sequence_item>(seq->items, k);
        if (item->type != TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE)
            continue;
        tq_timeline_osc_value v[TQ_TIMELINE_NOTE_GATE_NUM_VALUES] = {};
        v[TQ_TIMELINE_NOTE_GATE_DEGREE].d = cursor_degree(cursor, item);
        v[TQ_TIMELINE_NOTE_GATE_VELOCITY] = f32((float)item->velocity / 127.0f);
        v[TQ_TIMELINE_NOTE_GATE_KEY] = f32((float)item->pitch);
        msg[2] = 'n';
        const int values = tq_timeline_osc_values_encode(msg + head, (int)sizeof msg - head, "dff",
                                                         TQ_TIMELINE_NOTE_GATE_NUM_VALUES, v, nullptr);
        if (values < 0)
            return values;
        const int size = head + values;
        const int64_t start = tq_timeline_sat_add_i64(seq->offset, item->offset);
        tq_timeline_event on, off;
        int r = shared_osc_event(payloads, &on, start, item->duration, msg, size);
        if (r >= 0 && (r = track_batch_take_(batch, &on)) >= 0) {
            msg[2] = 'f';
            r = shared_osc_event(payloads, &off,
                                 tq_timeline_sat_sub_i64(tq_timeline_sat_add_i64(start, item->duration), 1), 0, msg,
                                 size);
            if (r >= 0)
                r = track_batch_take_(batch, &off);
        }
        if (r < 0)
            return r;
    }
    return 0;
}

// "/noteon" and "/noteof" of a script block; notes that cannot be made are skipped.
void script_block_events(const tq_timeline_track_sequence *seq, track_event_batch *batch)
{
    const int n = tq_timeline_array_get_length(&seq->items);
    for (int k = 0; k < n; ++k) {
        const auto *item = at<tq_timeline_track_sequence_item>(seq->items, k);
        if (item->type != TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE)
            continue;
        tq_timeline_osc_value v[5] = {f32((float)item->pitch), f32((float)item->velocity / 127.0f),
                                      f32((float)item->root), f32((float)item->chord), i32(item->scale)};
        const char *tags = item->scale >= 0 ? "ffffi" : "ff";
        const int64_t start = tq_timeline_sat_add_i64(seq->offset, item->offset);
        tq_timeline_event ev;
        if (track_make_osc_(&ev, start, item->duration, 0, "/noteon", tags, v) < 0) {
            TRACK_INIT_LOG(warning, "Could not create OSC event for /noteon");
            continue;
        }
        track_batch_take_(batch, &ev);
        v[TQ_TIMELINE_NOTE_VELOCITY] = f32(0.0f);
        if (track_make_osc_(&ev, tq_timeline_sat_add_i64(start, item->duration), 0, -3, "/noteof", tags, v) < 0) {
            TRACK_INIT_LOG(warning, "Could not create OSC event for /noteoff");
            continue;
        }
        track_batch_take_(batch, &ev);
    }
}

// "/audio/play" on the performer's lane and "/audio/end" on lane 3 for every audio item.
void audio_events(const tq_timeline_track_sequence *seq, performer_batches *b)
{
    int r = 0;
    const int n = tq_timeline_array_get_length(&seq->items);
    for (int k = 0; k < n && r >= 0; ++k) {
        const auto *item = at<tq_timeline_track_sequence_item>(seq->items, k);
        if (item->type != TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE)
            continue;
        const tq_timeline_osc_value v = str(item->id ? item->id : "");
        const int64_t start = tq_timeline_sat_add_i64(seq->offset, item->offset);
        tq_timeline_event ev;
        if ((r = track_make_osc_(&ev, start, item->duration, 0, "/audio/play", "s", &v)) >= 0 &&
            (r = track_batch_take_(&b->plays, &ev)) >= 0 &&
            (r = track_make_osc_(&ev, tq_timeline_sat_add_i64(start, item->duration), 0, -100, "/audio/end", "s",
                                 &v)) >= 0)
            r = track_batch_take_(&b->ends, &ev);
    }
    if (r < 0)
        TRACK_INIT_LOG(error, "Could not add audio events of sequence %s: %s (%d)", seq->id, tq_timeline_string_err(r),
                       r);
}

// Adds what the performer's blocks made to the lanes. 0, or the note events' failure.
int flush_performer(tq_timeline_track *track, const tq_timeline_track_performer *p, int lane, performer_batches *b)
{
    int r = track_batch_flush_(&b->notes, track->context, lane);
    track_batch_flush_(&b->scripts, track->context, lane);
    if (b->plays.count > 0) {
        tq_timeline_context_get_lane(track->context, lane)->flags |= TQ_TIMELINE_LANE_FLAG_AUDIO;
        int a = track_batch_flush_(&b->plays, track->context, lane);
        if (a >= 0)
            a = track_batch_flush_(&b->ends, track->context, TQ_TIMELINE_TRANSPORT_LANE_TUNING);
        if (a < 0)
            TRACK_INIT_LOG(error, "Could not add audio events of performer %s: %s (%d)", p->id,
                           tq_timeline_string_err(a), a);
    }
    track_batch_clear_(&b->notes);
    track_batch_clear_(&b->scripts);
    track_batch_clear_(&b->plays);
    track_batch_clear_(&b->ends);
    return r;
}

// What a script sink asks of its track.
tq_timeline_scripting *sink_registry(void *user)
{
    tq_timeline_track *track = static_cast<tq_timeline_track *>(user);
    return track->engine ? &track->engine->scripting : nullptr;
}

const tq_timeline_strtable *sink_script_names(void *user)
{
    return &static_cast<tq_timeline_track *>(user)->script_names;
}

const tq_timeline_clock *sink_engine_clock(void *user)
{
    return static_cast<tq_timeline_track *>(user)->engine_clock;
}

const tq_timeline_track_model *sink_track_model(void *user)
{
    return static_cast<tq_timeline_track *>(user)->model;
}

tq_timeline_sink *make_script_sink(tq_timeline_track *track, const tq_timeline_track_performer *p)
{
    tq_timeline_sink *sink = tq_timeline_script_sink_new(&track->context->clock, p->script);
    if (sink) {
        const tq_timeline_script_sink_hooks hooks = {track, sink_registry, sink_script_names, sink_engine_clock,
                                                     sink_track_model};
        tq_timeline_script_sink_set_hooks(reinterpret_cast<tq_timeline_script_sink *>(sink), &hooks);
    }
    return sink;
}

tq_timeline_sink *make_sink(tq_timeline_track *track, const tq_timeline_track_performer *p, uint32_t type)
{
    tq_timeline_clock *clock = &track->context->clock;
    switch (type) {
    case TQ_TIMELINE_BLOCK_TYPE_SCRIPT: return make_script_sink(track, p);
    case TQ_TIMELINE_BLOCK_TYPE_NOTE: return tq_timeline_note_sink_new(clock);
    case TQ_TIMELINE_BLOCK_TYPE_AUDIO: return tq_timeline_output_sink_new(clock);
    default: TRACK_INIT_LOG(warning, "Unrecognized sink type: %d", (int)type); return nullptr;
    }
}

// Appends the block's sink, connects the performer's lane and records who made it. The
// sink's index, or a negative value when the block adds nothing more.
int add_block_sink(tq_timeline_track *track, int performer, const tq_timeline_track_performer *p, uint32_t type)
{
    tq_timeline_sink *sink = make_sink(track, p, type);
    if (!sink)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (tq_timeline_context_append_sink(track->context, sink) < 0) {
        tq_timeline_sink_free(sink);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    const int index = sink->index;
    const int32_t who = performer;
    if (index < 0 || tq_timeline_array_append(&track->sink_performers, 0, 1, &who) < 0)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_context_connect_sink(track->context, kLaneFirstPerformer + performer, index);
    tq_timeline_strtable_set(&track->performer_sinks, p->id, (int)strnlen(p->id, sizeof p->id), index);
    sink->percussion = p->percussion;
    // A percussion performer's keys name instruments, not pitches: its note sink starts
    // unmapped, and the block's own parameters may still change that.
    if (type == TQ_TIMELINE_BLOCK_TYPE_NOTE && p->percussion)
        tq_timeline_component_set_param_bool(&sink->component, TQ_TIMELINE_NOTE_PARAM_PERCUSSION, true);
    sink->stinger = p->type == TQ_TIMELINE_PERFORMER_TYPE_STINGER;
    sink->instrument = p->type == TQ_TIMELINE_PERFORMER_TYPE_INSTRUMENT;
    return index;
}

// The model's sequences by id (the first of an id, as the model's own lookup finds it), so
// that a document of many performers and sequences does not search the sequence list once
// per performer. Empty when it could not be made: the model's lookup serves then.
struct sequence_index {
    tq_timeline_strtable ids;
    bool made;
};

void sequence_index_init(sequence_index *index, const tq_timeline_track_model *model)
{
    tq_timeline_strtable_init(&index->ids);
    index->made = true;
    const int n = tq_timeline_array_get_length(&model->sequences);
    for (int i = 0; i < n && index->made; ++i) {
        const auto *seq = at<tq_timeline_track_sequence>(model->sequences, i);
        if (tq_timeline_strtable_get(&index->ids, seq->id, TQ_TIMELINE_TRACK_ID_SIZE - 1) < 0)
            index->made = tq_timeline_strtable_set(&index->ids, seq->id, TQ_TIMELINE_TRACK_ID_SIZE - 1, i) >= 0;
    }
}

const tq_timeline_track_sequence *performer_sequence(const sequence_index *index, const tq_timeline_track_model *model,
                                                     const tq_timeline_track_performer *p, int k)
{
    if (!index->made)
        return track_model_sequence_(model, p, k);
    const char *const *id = static_cast<const char *const *>(tq_timeline_array_get_ptr(&p->sequences, k));
    if (!id || !*id)
        return nullptr;
    return at<tq_timeline_track_sequence>(model->sequences,
                                          tq_timeline_strtable_get(&index->ids, *id, TQ_TIMELINE_TRACK_ID_SIZE - 1));
}

int block_events(tq_timeline_track *track, const sequence_index *index, const tq_timeline_track_performer *p,
                 uint32_t type, performer_batches *b)
{
    const int n = tq_timeline_array_get_length(&p->sequences);
    for (int k = 0; k < n; ++k) {
        const tq_timeline_track_sequence *seq = performer_sequence(index, track->model, p, k);
        if (!seq)
            continue;
        if (seq->type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE && type == TQ_TIMELINE_BLOCK_TYPE_NOTE) {
            const int r = note_block_events(track, seq, &b->notes, &b->payloads, &b->degrees);
            if (r < 0)
                return r;
        } else if (seq->type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE && type == TQ_TIMELINE_BLOCK_TYPE_SCRIPT) {
            script_block_events(seq, &b->scripts);
        } else if (seq->type == TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE) {
            audio_events(seq, b);
        }
    }
    return 0;
}

// ---- Transport -----------------------------------------------------------------------------

struct transport_batches {
    track_event_batch *lanes; // one per lane of the context
    int count;
};

// Adds an event to lane k's batch; when fatal is false a failure only drops the event.
int add_to_lane(transport_batches *b, int lane, tq_timeline_event *ev)
{
    return track_batch_take_(&b->lanes[lane], ev);
}

int add_osc(transport_batches *b, int lane, int64_t offset, int64_t duration, int32_t priority, const char *address,
            const char *tags, const tq_timeline_osc_value *v)
{
    tq_timeline_event ev;
    const int r = track_make_osc_(&ev, offset, duration, priority, address, tags, v);
    return r < 0 ? r : add_to_lane(b, lane, &ev);
}

// The loop jump of a jump marker, one payload for every lane it is added to.
int make_jump(tq_timeline_event *ev, const tq_timeline_track_marker *m)
{
    int r = tq_timeline_event_init_logic(ev, tq_timeline_sat_add_i64(m->offset, m->duration),
                                         TQ_TIMELINE_LOGIC_ACTION_JUMP);
    if (r < 0)
        return r;
    ev->priority = -2;
    auto *logic = reinterpret_cast<tq_timeline_logic *>(ev->payload);
    tq_timeline_logic_statement s{};
    s.test = TQ_TIMELINE_LOGIC_TEST_TRUE;
    tq_timeline_logic_action_jump_set_offset(logic, m->offset);
    tq_timeline_logic_action_jump_set_relative(logic, false);
    if ((r = tq_timeline_logic_append_statement(logic, &s)) < 0) {
        tq_timeline_event_deinit(ev);
        return r;
    }
    return 0;
}

int jump_limit(const tq_timeline_track *track)
{
    const int lanes = tq_timeline_context_get_num_lanes(track->context);
    return track->first_stinger > 0 ? kLaneFirstPerformer + track->first_stinger : lanes;
}

bool is_part(const tq_timeline_track_marker *m)
{
    return m->name && strncmp(m->name, kPartPrefix, sizeof kPartPrefix - 1) == 0;
}

// The part array holds every part marker from the start (see part_events).
int add_part(tq_timeline_track *track, transport_batches *b, const tq_timeline_track_marker *m)
{
    auto *part = static_cast<tq_timeline_track_part *>(calloc(1, sizeof(tq_timeline_track_part)));
    if (!part) {
        TRACK_INIT_LOG(critical, "Could not allocate memory for part");
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    part->name = strdup(m->name);
    if (!part->name) {
        TRACK_INIT_LOG(critical, "Could not allocate memory for part name: %s", m->name);
        free(part);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    part->offset = m->offset;
    part->duration = m->duration;
    const tq_timeline_osc_value v = i32(track->num_parts);
    track->parts[track->num_parts++] = part;
    add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_PARTS, m->offset, m->duration, -1, "/part", "i", &v);
    return 0;
}

// Step 9: script markers call their function on lane 0; jump markers loop their region on
// every lane below the limit that is not audio only.
int marker_events(tq_timeline_track *track, transport_batches *b)
{
    const tq_timeline_track_model *model = track->model;
    const int limit = jump_limit(track);
    const int n = tq_timeline_array_get_length(&model->markers);
    for (int k = 0; k < n; ++k) {
        const auto *m = at<tq_timeline_track_marker>(model->markers, k);
        int r = 0;
        if (m->type == TQ_TIMELINE_MARKER_TYPE_SCRIPT) {
            const tq_timeline_osc_value v[2] = {str(m->script), str(m->function)};
            r = add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_SCRIPT, m->offset, m->duration, -3, "/lua", "ss", v);
        } else if (m->type == TQ_TIMELINE_MARKER_TYPE_JUMP) {
            // The lanes share the jump's payload (nothing changes it; playing copies it).
            tq_timeline_event jump{};
            r = make_jump(&jump, m);
            for (int lane = 0; lane < limit && r >= 0; ++lane) {
                if (tq_timeline_context_get_lane(track->context, lane)->flags == TQ_TIMELINE_LANE_FLAG_AUDIO)
                    continue;
                tq_timeline_event ev = jump;
                tq_timeline_event_incref(&ev);
                r = add_to_lane(b, lane, &ev);
            }
            if (jump.payload)
                tq_timeline_event_deinit(&jump);
        }
        if (r < 0)
            return r;
    }
    return 0;
}

// Step 10: every sink a performer maps to also hears the transport lanes, in the order of
// the performers, once (performers of one id map to one sink). The lanes have no sinks
// yet, so the list is made once and appended whole, without a search per connection.
void connect_transport(tq_timeline_track *track)
{
    const int n = tq_timeline_array_get_length(&track->model->performers);
    const int sinks = tq_timeline_context_get_num_sinks(track->context);
    tq_timeline_array list;
    tq_timeline_array_init(&list, sizeof(tq_timeline_sink *), nullptr, nullptr, nullptr);
    uint8_t *listed = static_cast<uint8_t *>(calloc((size_t)(sinks > 0 ? sinks : 1), 1));
    for (int i = 0; i < n && listed; ++i) {
        const auto *p = at<tq_timeline_track_performer>(track->model->performers, i);
        const int k = tq_timeline_strtable_get(&track->performer_sinks, p->id, (int)strnlen(p->id, sizeof p->id));
        tq_timeline_sink *sink = tq_timeline_context_get_sink(track->context, k);
        if (!sink || listed[k])
            continue;
        listed[k] = 1;
        if (tq_timeline_array_append(&list, 0, 1, &sink) < 0)
            break;
    }
    const int count = tq_timeline_array_get_length(&list);
    for (int lane = 0; lane < kLaneFirstPerformer; ++lane) {
        tq_timeline_lane *l = tq_timeline_context_get_lane(track->context, lane);
        if (l && tq_timeline_lane_get_num_sinks(l) == 0 && count > 0 &&
            tq_timeline_array_append(&l->sinks, 0, count, tq_timeline_array_get_ptr(&list, 0)) >= 0)
            continue;
        // Lanes that already have sinks (or a list that could not be made) connect one by one.
        for (int i = 0; i < n; ++i) {
            const auto *p = at<tq_timeline_track_performer>(track->model->performers, i);
            const int k = tq_timeline_strtable_get(&track->performer_sinks, p->id, (int)strnlen(p->id, sizeof p->id));
            if (k >= 0)
                tq_timeline_context_connect_sink(track->context, lane, k);
        }
    }
    tq_timeline_array_deinit(&list, 0);
    free(listed);
}

// Whether the sinks' scale, read from the text, is the entry's up to the text's six
// decimals.
bool same_scale(const tq_timeline_scale *a, const tq_timeline_scale *b)
{
    if (a->length != b->length || a->octave_length != b->octave_length)
        return false;
    for (int i = 0; i < a->length; ++i)
        if (!(fabs(a->notes[i] - b->notes[i]) <= 1e-6 + 1e-12 * fabs(b->notes[i])))
            return false;
    return true;
}

// The text of scale entry k, the scale's text form ("%f" numbers: the octave length, then
// the notes), whole: hosts and scripts parse that form, and the note sinks must get every
// note the degrees were made with. A scale the sinks cannot read back from it (a note below
// 0, an octave length outside 1..63, a text past the buffer) is said once: the sinks keep
// the scale they had.
void scale_text(int k, const tq_timeline_scale *scale, char *out, int size)
{
    const int len = tq_timeline_scale_get_string(scale, out, size);
    tq_timeline_scale back;
    memset(&back, 0, sizeof back);
    if (len >= size || tq_timeline_scale_set_string(&back, out, len) < 0 || !same_scale(&back, scale))
        TRACK_INIT_LOG(warning,
                       "Scale entry %d cannot reach the note sinks as written (they read an octave length of 1..63 "
                       "and notes of 0 or more): they keep the scale they had",
                       k);
}

// Step 11: tempo, root, scale, chord and tuning entries; an event that cannot be made or
// added is dropped.
void transport_entry_events(tq_timeline_track *track, transport_batches *b)
{
    const tq_timeline_track_model *model = track->model;
    char text[kTextSize];
    for (int k = 0; k < tq_timeline_array_get_length(&model->tempi); ++k) {
        const auto *e = at<tq_timeline_track_object>(model->tempi, k);
        tq_timeline_osc_value v{};
        v.h = e->value;
        add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_TEMPO, e->offset, e->duration, -1, "/tempo", "h", &v);
    }
    for (int k = 0; k < tq_timeline_array_get_length(&model->roots); ++k) {
        const auto *e = at<tq_timeline_track_object>(model->roots, k);
        const tq_timeline_osc_value v = f32(e->root);
        add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_ROOT, e->offset, e->duration, -1, "/root", "f", &v);
    }
    char scale[kScaleTextSize];
    for (int k = 0; k < tq_timeline_array_get_length(&model->scales); ++k) {
        const auto *e = at<tq_timeline_track_object>(model->scales, k);
        scale_text(k, &e->scale, scale, (int)sizeof scale);
        const tq_timeline_osc_value v[2] = {i32(k), str(scale)};
        add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_SCALE, e->offset, e->duration, -1, "/scale", "is", v);
    }
    for (int k = 0; k < tq_timeline_array_get_length(&model->chords); ++k) {
        const auto *e = at<tq_timeline_track_object>(model->chords, k);
        text[0] = 0;
        tq_timeline_chord_get_string(&e->chord, text, sizeof text);
        const tq_timeline_osc_value v = str(text);
        add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_CHORDS, e->offset, e->duration, -1, "/chord", "s", &v);
    }
    for (int k = 0; k < tq_timeline_array_get_length(&model->tunings); ++k) {
        const auto *e = at<tq_timeline_track_object>(model->tunings, k);
        const tq_timeline_osc_value v = str("tuning");
        add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_TUNING, e->offset, e->duration, -1, "/tuning", "s", &v);
    }
}

int append_bar(tq_timeline_track *track, int64_t offset, int64_t length)
{
    if (track->num_bars == track->bars_capacity) {
        // Geometric growth: a long track's bars must not be copied once per 128 of them.
        const int cap = track->bars_capacity < kBarGrowth ? kBarGrowth : track->bars_capacity * 2;
        auto *bars =
            static_cast<tq_timeline_track_bar *>(realloc(track->bars, sizeof(tq_timeline_track_bar) * (size_t)cap));
        if (!bars)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        track->bars = bars;
        track->bars_capacity = cap;
    }
    track->bars[track->num_bars++] = {offset, length};
    return 0;
}

int add_bar_event(transport_batches *b, int64_t offset, int64_t duration, int32_t priority, int64_t bar, int64_t beat)
{
    const tq_timeline_osc_value v[2] = {i32((int32_t)bar), i32((int32_t)beat)};
    return add_osc(b, TQ_TIMELINE_TRANSPORT_LANE_BARS, offset, duration, priority, "/bar", "ii", v);
}

// The document's own bars, each with the beats that fall in it.
int listed_bars(tq_timeline_track *track, transport_batches *b)
{
    const tq_timeline_track_model *model = track->model;
    const int beats = tq_timeline_array_get_length(&model->beats_in_bars);
    int cursor = 0;
    for (int k = 0; k < tq_timeline_array_get_length(&model->bars); ++k) {
        const auto *bar = at<tq_timeline_track_object>(model->bars, k);
        const int64_t end = tq_timeline_sat_add_i64(bar->offset, bar->duration);
        if (end <= 0)
            continue;
        while (cursor < beats) {
            const auto *beat = at<tq_timeline_track_object>(model->beats_in_bars, cursor++);
            const int r = add_bar_event(b, beat->offset, beat->duration, -1, bar->value, beat->value);
            if (r < 0)
                return r;
            if (tq_timeline_sat_add_i64(beat->offset, beat->duration) >= end)
                break;
        }
        const int r = append_bar(track, bar->offset, bar->duration);
        if (r < 0)
            return r;
    }
    return 0;
}

// Bars over the track's duration, their length following the time signatures.
int generated_bars(tq_timeline_track *track, transport_batches *b)
{
    const tq_timeline_track_model *model = track->model;
    const int64_t duration = tq_timeline_track_model_get_track_duration(model);
    const int signatures = tq_timeline_array_get_length(&model->time_signatures);
    int64_t length = kDefaultBarLength;
    int64_t beats_made = 0;
    int cursor = 0;
    for (int64_t offset = 0, bar = 1; offset < duration; ++bar) {
        if (track->num_bars >= TQ_TIMELINE_TRACK_MAX_GENERATED_BARS || beats_made >= kMaxGeneratedBeats) {
            TRACK_INIT_LOG(warning, "Track %s would have more than %d bars or %lld beats; the rest are not generated.",
                           model->name, TQ_TIMELINE_TRACK_MAX_GENERATED_BARS, (long long)kMaxGeneratedBeats);
            break;
        }
        while (cursor < signatures) {
            const auto *sig = at<tq_timeline_track_object>(model->time_signatures, cursor);
            if (sig->offset > offset || sig->value <= 0)
                break;
            length = sig->value;
            ++cursor;
        }
        int r = append_bar(track, offset, length);
        const int64_t beats = length >= kBeat ? length / kBeat : 0;
        for (int64_t beat = 1; r >= 0 && beat <= beats && beats_made < kMaxGeneratedBeats; ++beat, ++beats_made)
            r = add_bar_event(b, offset + (beat - 1) * kBeat, kBeat, 0, bar, beat);
        if (r < 0)
            return r;
        offset = length > INT64_MAX - offset ? INT64_MAX : offset + length;
    }
    return 0;
}

int bar_events(tq_timeline_track *track, transport_batches *b)
{
    const tq_timeline_track_model *model = track->model;
    const int r =
        tq_timeline_array_get_length(&model->bars) > 0 && tq_timeline_array_get_length(&model->beats_in_bars) > 0
            ? listed_bars(track, b)
            : generated_bars(track, b);
    // Made once: the room the growth left goes back (a failing shrink keeps the larger block).
    if (track->num_bars > 0 && track->num_bars < track->bars_capacity) {
        auto *bars = static_cast<tq_timeline_track_bar *>(
            realloc(track->bars, sizeof(tq_timeline_track_bar) * (size_t)track->num_bars));
        if (bars) {
            track->bars = bars;
            track->bars_capacity = track->num_bars;
        }
    }
    return r;
}

int part_events(tq_timeline_track *track, transport_batches *b)
{
    const int n = tq_timeline_array_get_length(&track->model->markers);
    const auto part_at = [&](int k) {
        const auto *m = at<tq_timeline_track_marker>(track->model->markers, k);
        return m->type == TQ_TIMELINE_MARKER_TYPE_JUMP && is_part(m) ? m : nullptr;
    };
    int parts = 0;
    for (int k = 0; k < n; ++k)
        parts += part_at(k) != nullptr;
    if (parts == 0)
        return 0;
    // One allocation for all of them: growing by one part at a time copies the array over
    // and over in a document of many parts.
    auto **array = static_cast<tq_timeline_track_part **>(
        realloc(track->parts, sizeof(tq_timeline_track_part *) * (size_t)(track->num_parts + parts)));
    if (!array) {
        TRACK_INIT_LOG(critical, "Could not allocate memory for parts");
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    track->parts = array;
    for (int k = 0; k < n; ++k) {
        const tq_timeline_track_marker *m = part_at(k);
        const int r = m ? add_part(track, b, m) : 0;
        if (r < 0)
            return r;
    }
    return 0;
}

} // namespace

// ---- Batches and events --------------------------------------------------------------------

void track_batch_init_(track_event_batch *batch)
{
    batch->events = nullptr;
    batch->count = 0;
    batch->capacity = 0;
}

void track_batch_clear_(track_event_batch *batch)
{
    for (int k = 0; k < batch->count; ++k)
        tq_timeline_event_deinit(&batch->events[k]);
    free(batch->events);
    track_batch_init_(batch);
}

int track_batch_take_(track_event_batch *batch, tq_timeline_event *event)
{
    if (batch->count == batch->capacity) {
        const int cap = batch->capacity < 16 ? 16 : (batch->capacity > INT32_MAX / 2 ? -1 : batch->capacity * 2);
        auto *events =
            cap > 0 ? static_cast<tq_timeline_event *>(realloc(batch->events, sizeof(tq_timeline_event) * (size_t)cap))
                    : nullptr;
        if (!events) {
            tq_timeline_event_deinit(event);
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        }
        batch->events = events;
        batch->capacity = cap;
    }
    batch->events[batch->count++] = *event;
    return 0;
}

int track_batch_flush_(track_event_batch *batch, tq_timeline_context *context, int lane)
{
    int r = 0;
    if (batch->count > 0) {
        tq_timeline_lane *l = tq_timeline_context_get_lane(context, lane);
        // The lane's sequence takes the batch's events as they are: a long document's events
        // are neither copied nor allocated twice.
        r = l && l->sequence ? tq_timeline_event_sequence_take_events(l->sequence, batch->count, batch->events)
                             : TQ_TIMELINE_ERR_NOT_FOUND;
        if (r >= 0)
            batch->count = 0;
    }
    track_batch_clear_(batch);
    return r < 0 ? r : 0;
}

int track_make_osc_(tq_timeline_event *event, int64_t offset, int64_t duration, int32_t priority, const char *address,
                    const char *tags, const tq_timeline_osc_value *values)
{
    uint8_t buf[kMessageSize];
    const int size = tq_timeline_osc_message_encode(buf, sizeof buf, address, (int)strlen(address), tags,
                                                    (int)strlen(tags), values, nullptr);
    if (size < 0)
        return size;
    const int r = tq_timeline_event_init_osc(event, offset, duration, buf, (uint32_t)size);
    if (r < 0)
        return r;
    event->priority = priority;
    return size;
}

// ---- Stages --------------------------------------------------------------------------------

int tq_timeline_track_setup_sinks_(tq_timeline_track *track)
{
    sequence_index index;
    sequence_index_init(&index, track->model);
    performer_batches batches;
    track_batch_init_(&batches.notes);
    track_batch_init_(&batches.scripts);
    track_batch_init_(&batches.plays);
    track_batch_init_(&batches.ends);
    batches.payloads = note_payloads{};
    cursor_init(&batches.degrees);
    int r = 0;
    const int n = tq_timeline_array_get_length(&track->model->performers);
    for (int i = 0; i < n && r >= 0; ++i) {
        const auto *p = at<tq_timeline_track_performer>(track->model->performers, i);
        const int blocks = tq_timeline_array_get_length(&p->graph);
        for (int k = 0; k < blocks && r >= 0; ++k) {
            const uint32_t type = at<tq_timeline_track_performer_block>(p->graph, k)->type;
            const int sink = add_block_sink(track, i, p, type);
            if (sink == TQ_TIMELINE_ERR_OUT_OF_MEMORY)
                r = sink;
            else if (sink >= 0)
                r = block_events(track, &index, p, type, &batches);
        }
        const int f = flush_performer(track, p, kLaneFirstPerformer + i, &batches);
        if (r >= 0)
            r = f;
    }
    note_payloads_release(&batches.payloads);
    tq_timeline_strtable_deinit(&index.ids);
    return r;
}

int tq_timeline_track_setup_transport_(tq_timeline_track *track)
{
    transport_batches b;
    b.count = tq_timeline_context_get_num_lanes(track->context);
    b.lanes = static_cast<track_event_batch *>(calloc((size_t)(b.count > 0 ? b.count : 1), sizeof(track_event_batch)));
    if (!b.lanes)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    int r = marker_events(track, &b);
    if (r >= 0) {
        connect_transport(track);
        transport_entry_events(track, &b);
        r = bar_events(track, &b);
    }
    if (r >= 0)
        r = part_events(track, &b);
    for (int lane = 0; lane < b.count; ++lane) {
        const int f = r >= 0 ? track_batch_flush_(&b.lanes[lane], track->context, lane) : 0;
        track_batch_clear_(&b.lanes[lane]);
        if (f < 0 && r >= 0)
            r = f;
    }
    free(b.lanes);
    return r;
}
