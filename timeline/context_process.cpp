// One scheduling cycle of a timeline context: advance the clocks, take the pushed events in,
// then play everything of the new window in one merged order (due pushed events and the next
// event of every playing lane, earliest first), and collect what the sinks produce.
//
// Handlers and sinks may change lanes while the window is played, so lanes are always looked
// up again by index and no lane pointer is kept across a dispatch.
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "timeline/context_internal.h"
#include "timeline/note_sink.h"

namespace {

constexpr int OSC_TEXT_SIZE = 4096;
constexpr int HEX_TEXT_SIZE = 4095;  // 4094 characters and the terminator

// A lane's offer to the merge: the event converted to context time, with where it came from.
struct lane_offer {
    tq_timeline_event event;  // bytes of the sequence event; no reference of its own
    int lane;                 // index of the offering lane, -1 for none
    int seq_index;            // index of the event in the lane's sequence
};

bool debug_on()
{
    return tq_timeline_logger_get_log_level() >= TQ_LOG_LEVEL_DEBUG;
}

// Events of the in-heap that are not due in the window ending at window_end.
int count_not_due(const tq_timeline_event_heap *heap, int64_t window_end)
{
    int n = 0;
    for (int i = 0; i < heap->count; ++i)
        n += heap->items[i].offset >= window_end;
    return n;
}

// Moves pushed events from the input queue into the in-heap in batches. A full in-heap must
// not hold back what is due behind events of a far future: while it holds events that are
// not due, queued events take the place of the latest ones, and what comes after all of
// them is refused, so that the queue empties and producers can push again. Only a heap full
// of due events leaves the rest in the queue (they play in this step and make room).
void tq_timeline_context_process_in_queue_(tq_timeline_context *context)
{
    const int64_t window_end = tq_timeline_sat_add_i64(context->clock.beat_start, context->clock.beat_delta);
    tq_timeline_event batch[TQ_TIMELINE_CONTEXT_BATCH_SIZE];
    int polled = 0;
    int pushed = 0;
    int dropped = 0;
    for (;;) {
        const int readable = tq_timeline_event_queue_poll_begin(&context->in_queue);
        if (readable <= 0)
            break;
        const int room = tq_timeline_event_heap_get_num_available(&context->in_heap);
        const int limit = room > 0 ? room : count_not_due(&context->in_heap, window_end);
        if (limit <= 0)
            break;
        int k = readable < limit ? readable : limit;
        if (k > TQ_TIMELINE_CONTEXT_BATCH_SIZE)
            k = TQ_TIMELINE_CONTEXT_BATCH_SIZE;
        k = tq_timeline_event_queue_poll(&context->in_queue, 0, k, batch);
        tq_timeline_event_queue_poll_end(&context->in_queue, k);
        polled += k;
        if (room > 0) {
            pushed += tq_timeline_event_heap_push(&context->in_heap, k, batch);
        } else {
            pushed += tq_timeline_event_heap_replace_latest(&context->in_heap, k, batch);
            dropped += k;
        }
        for (int j = 0; j < k; ++j) {
            const int left = tq_timeline_event_decref(&batch[j]);
            if (left >= 3)
                TQ_LOG_ERROR("Context event has refcount = %d should have 1 or 2!", left);
        }
    }
    if (polled > 0 || pushed > 0)
        TQ_LOG_DEBUG("Context polled %d events from input queue and pushed %d to input heap.", polled, pushed);
    if (dropped > 0)
        TQ_LOG_WARNING("In heap is full: dropped %d pushed events furthest in the future.", dropped);
}

// The lane's next event (its next-event rule), or false when it offers none in this pass.
// *region is set when the offer is a region re-offered after a start or a jump.
bool lane_next_event(tq_timeline_context *context, tq_timeline_lane *lane, lane_offer *offer, bool *region)
{
    *region = false;
    if (lane->status != TQ_TIMELINE_LANE_STATUS_PLAYING)
        return false;
    if (context->follow && (lane->index == 5 || lane->index == 6))
        return false;
    const bool refresh = lane->refresh != 0;
    lane->refresh = 0;
    tq_timeline_event_sequence *seq = lane->sequence;
    if (seq == nullptr)
        return false;
    const tq_timeline_clock *clock = &lane->clock;
    if ((lane->flags & TQ_TIMELINE_LANE_FLAG_REGIONS) != 0 && (refresh || lane->jumped)) {
        const int i = tq_timeline_event_sequence_find_region(seq, -1, -1, clock->beat_start);
        if (i < 0 || &seq->events[i] == lane->last_region)
            return false;
        lane->last_region = &seq->events[i];
        offer->event = seq->events[i];
        offer->event.lane_index = lane->index;
        offer->event.offset = tq_timeline_sat_add_i64(tq_timeline_sat_sub_i64(seq->events[i].offset, clock->beat_start),
                                                      lane->jump_base);
        offer->lane = lane->index;
        offer->seq_index = i;
        *region = true;
        return true;
    }
    if (clock->beat_delta == 0)
        return false;
    const int i = tq_timeline_event_sequence_get_next(seq, clock->beat_start, clock->beat_delta);
    if (i < 0 || seq->events[i].offset >= clock->beat_end)
        return false;
    const int64_t base = lane->jumped ? lane->jump_base : context->clock.beat_start;
    offer->event = seq->events[i];
    offer->event.lane_index = lane->index;
    offer->event.offset =
        tq_timeline_sat_add_i64(tq_timeline_sat_sub_i64(seq->events[i].offset, clock->beat_start), base);
    offer->lane = lane->index;
    offer->seq_index = i;
    return true;
}

// The offers of the first lanes, kept between the passes of one merge. A lane's offer
// depends only on the lane, its sequence's cursor and the context clock, so it stays valid
// until the lane plays, the cursor moves (lanes may share one sequence and so one cursor)
// or a dispatch may have touched any lane (a handler or logic event ran, or a sink whose
// push may call back into the context took the event). Lanes past the cache are asked on
// every pass.
constexpr int CACHED_LANES = 256;

enum : uint8_t { OFFER_UNKNOWN = 0, OFFER_SOME = 1, OFFER_NONE = 2 };

struct offer_cache {
    uint8_t state[CACHED_LANES];
    int32_t cursor[CACHED_LANES];  // the sequence cursor the entry was made at
    lane_offer offers[CACHED_LANES];

    void forget_all() { memset(state, OFFER_UNKNOWN, sizeof state); }
    void forget(int lane)
    {
        if (lane >= 0 && lane < CACHED_LANES)
            state[lane] = OFFER_UNKNOWN;
    }
};

// Event order. Offers of two lanes always differ by lane index, so the leading fields
// decide here and the full comparison is left for what they do not settle.
inline bool comes_before(const tq_timeline_event *a, const tq_timeline_event *b)
{
    if (a->offset != b->offset)
        return a->offset < b->offset;
    if (a->priority != b->priority)
        return a->priority < b->priority;
    if (a->type != b->type)
        return a->type < b->type;
    if (a->lane_index != b->lane_index)
        return a->lane_index < b->lane_index;
    return tq_timeline_event_cmp(a, b) < 0;
}

// Asks the lanes in index order; the earliest offer in event order wins.
bool next_lane_candidate(tq_timeline_context *context, offer_cache *cache, lane_offer *best)
{
    const lane_offer *chosen = nullptr;
    lane_offer fresh;
    const int n = tq_timeline_context_get_num_lanes(context);
    for (int k = 0; k < n; ++k) {
        const lane_offer *o = nullptr;
        const bool cached = k < CACHED_LANES;
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, k);
        const int32_t cursor = lane->sequence ? lane->sequence->cursor : 0;
        if (cached && cache->state[k] != OFFER_UNKNOWN && cache->cursor[k] == cursor) {
            if (cache->state[k] == OFFER_NONE)
                continue;
            o = &cache->offers[k];
        } else {
            // A pending refresh changes what the lane offers once it is cleared.
            const bool stable = lane->refresh == 0;
            bool region = false;
            const bool has = lane_next_event(context, lane, &fresh, &region);
            if (region) {
                cache->forget(k);
                *best = fresh;
                return true;
            }
            if (cached && stable) {
                cache->state[k] = has ? OFFER_SOME : OFFER_NONE;
                cache->cursor[k] = cursor;
                if (has)
                    cache->offers[k] = fresh;
            }
            if (!has)
                continue;
            o = cached && stable ? &cache->offers[k] : &fresh;
        }
        if (chosen == nullptr || comes_before(&o->event, &chosen->event)) {
            if (o == &fresh) {
                *best = fresh;
                chosen = best;
            } else {
                chosen = o;
            }
        }
    }
    if (chosen == nullptr)
        return false;
    if (chosen != best)
        *best = *chosen;
    return true;
}

// The message bytes as two hex digits and a blank each, cut to what hex holds.
void hex_text(const tq_timeline_osc_data *data, char *hex, int size)
{
    int len = 0;
    hex[0] = '\0';
    for (int k = 0; k < data->size && len + 3 < size; ++k)
        len += snprintf(hex + len, (size_t)(size - len), "%02x ", data->bytes[k]);
}

// 0 or more when a handler consumed the event. *ran tells whether a handler was called.
int tq_timeline_context_process_osc_event_(tq_timeline_context *context, tq_timeline_event *e, bool *ran)
{
    const tq_timeline_osc_data *data = reinterpret_cast<const tq_timeline_osc_data *>(e->payload);
    int row = -1;
    const int r = tq_timeline_osc_server_handle(&context->osc_server, data->bytes, data->size, &row, e);
    *ran = row >= 0;
    const tq_timeline_osc_handler *h = tq_timeline_osc_server_get_handler(&context->osc_server, row);
    const char *row_name = h && h->name ? h->name : "NULL";
    if (debug_on()) {
        char text[OSC_TEXT_SIZE];
        text[0] = '\0';
        tq_timeline_osc_to_str(data->bytes, data->size, text, sizeof text);
        TQ_LOG_DEBUG("OSC input (event lane=%d offset=%lld) handler='%s' %s", e->lane_index, (long long)e->offset,
                     row_name, text);
    }
    // Only a message that no row matched passes on silently; a matched handler's -3 is an
    // error of that handler like any other.
    if (r == TQ_TIMELINE_ERR_NOT_FOUND && row < 0)
        return r;
    if (!debug_on())
        return r;
    const char *address = tq_timeline_osc_data_get_address(data);
    const char *typetag = tq_timeline_osc_data_get_typetag(data);
    if (r < 0) {
        TQ_LOG_DEBUG("Error processing OSC (event lane=%d offset=%lld) '%s' '%s' handler='%s': %s", e->lane_index,
                     (long long)e->offset, address ? address : "", typetag ? typetag : "", row_name,
                     tq_timeline_string_err(r));
        char hex[HEX_TEXT_SIZE];
        hex_text(data, hex, HEX_TEXT_SIZE);
        TQ_LOG_DEBUG("  size = %d [%s]", data->size, hex);
    } else {
        TQ_LOG_DEBUG("Handled OSC (event lane=%d offset=%lld prio=%d) '%s' '%s' handler='%s'", e->lane_index,
                     (long long)e->offset, e->priority, address ? address : "", typetag ? typetag : "", row_name);
    }
    return r;
}

// 0 or more when the logic event was consumed (a jump).
int tq_timeline_context_process_logic_event_(tq_timeline_context *context, tq_timeline_event *e)
{
    const tq_timeline_logic *logic = reinterpret_cast<const tq_timeline_logic *>(e->payload);
    if (logic->action >= 2) {
        TQ_LOG_DEBUG("Ignored logic event with invalid action type (event offset=%lld, type=%d).",
                     (long long)e->offset, (int)logic->action);
        return -1;
    }
    if (tq_timeline_logic_evaluate(logic, &context->logic_params) < 0)
        return -1;
    if (logic->action == TQ_TIMELINE_LOGIC_ACTION_NONE)
        return -1;
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, e->lane_index);
    if (lane == nullptr) {
        TQ_LOG_DEBUG("Ignored event, jump logic without a lane.");
        return -1;
    }
    const int64_t to = tq_timeline_logic_action_jump_get_offset(logic);
    const bool relative = tq_timeline_logic_action_jump_get_relative(logic);
    tq_timeline_lane_jump_(context, lane, e->offset, to, relative, false);
    TQ_LOG_DEBUG("Executed jump logic on lane %d (event offset=%lld) (jump_to=%s%lld).", e->lane_index,
                 (long long)e->offset, relative && to >= 0 ? "+" : "", (long long)to);
    return 0;
}

// Sinks whose push only keeps the event: nothing they do reaches back into the context.
bool sink_push_is_contained(const tq_timeline_sink *sink)
{
    return sink->ops.push == tq_timeline_output_sink_push_ || sink->ops.push == tq_timeline_note_push_;
}

// Plays one event: the context consumes it, or it goes to its lane's sinks (pushed events:
// to the out heap). True when a handler, a logic event or a sink may have changed lanes.
bool tq_timeline_context_process_event_(tq_timeline_context *context, tq_timeline_event *e)
{
    if (e->payload == nullptr) {
        TQ_LOG_WARNING("Ignored event with empty refcounted.");
        return false;
    }
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(context, e->lane_index);
    context->logic_params.lane_beat = lane ? lane->clock.beat_end : context->clock.beat_end;
    int r;
    bool touched = false;
    switch (e->type) {
    case TQ_TIMELINE_EVENT_TYPE_LOGIC:
        r = tq_timeline_context_process_logic_event_(context, e);
        touched = true;
        break;
    case TQ_TIMELINE_EVENT_TYPE_OSC:
        r = tq_timeline_context_process_osc_event_(context, e, &touched);
        break;
    default:
        TQ_LOG_WARNING("Ignored event with invalid type (%d).", (int)e->type);
        r = -1;
        break;
    }
    if (r >= 0)
        return touched;

    // The handler may have changed the lanes: look the lane up again.
    if (tq_timeline_context_get_lane(context, e->lane_index) == nullptr) {
        if (tq_timeline_event_heap_push(&context->out_heap, 1, e) < 1)
            TQ_LOG_WARNING("Ignored event, out heap is full.");
        else
            TQ_LOG_DEBUG("Pushed event to out heap (event offset=%lld type=%d lane=%d)", (long long)e->offset,
                         (int)e->type, e->lane_index);
        return touched;
    }
    for (int p = 0;; ++p) {
        const tq_timeline_lane *l = tq_timeline_context_get_lane(context, e->lane_index);
        tq_timeline_sink *sink = l ? tq_timeline_lane_get_sink(l, p) : nullptr;
        if (sink == nullptr)
            break;
        if (!sink_push_is_contained(sink))
            touched = true;
        const int s = tq_timeline_sink_push(sink, 1, e);
        if (s < 0)
            TQ_LOG_WARNING("Lane %d sink %d encountered an error (%d): %s", e->lane_index, p, s,
                           tq_timeline_string_err(s));
        else if (s == 0)
            TQ_LOG_DEBUG("Lane %d sink %d ignored event (event offset=%lld type=%d)", e->lane_index, p,
                         (long long)e->offset, (int)e->type);
        else
            TQ_LOG_DEBUG("Pushed event from lane %d to sink %d (event offset=%lld type=%d)", e->lane_index,
                         sink->index, (long long)e->offset, (int)e->type);
    }
    return touched;
}

// A copy of a lane's offer that the dispatch owns. The cursor moves past the offer first.
bool tq_timeline_context_get_next_event_(tq_timeline_context *context, const lane_offer *q, tq_timeline_event *out)
{
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, q->lane);
    if (lane != nullptr && lane->sequence != nullptr)
        lane->sequence->cursor = q->seq_index + 1;
    const int r = tq_timeline_event_init_copy(out, &q->event);
    if (r < 0) {
        TQ_LOG_ERROR("Could not copy event from lane: %s", tq_timeline_string_err(r));
        return false;
    }
    out->is_theme = context->is_theme;
    return true;
}

void merge(tq_timeline_context *context)
{
    const int64_t window_end = tq_timeline_sat_add_i64(context->clock.beat_start, context->clock.beat_delta);
    offer_cache cache;
    cache.forget_all();
    for (;;) {
        tq_timeline_event *h = tq_timeline_event_heap_peek(&context->in_heap);
        tq_timeline_event due;
        bool have_h = false;
        if (h != nullptr && h->offset < window_end) {
            due = *h;
            due.lane_index = -1;
            have_h = true;
        }
        lane_offer q;
        const bool have_q = next_lane_candidate(context, &cache, &q);
        if (!have_h && !have_q)
            return;
        tq_timeline_event e;
        if (have_q && (!have_h || tq_timeline_event_cmp(&q.event, &due) < 0)) {
            cache.forget(q.lane);
            if (!tq_timeline_context_get_next_event_(context, &q, &e))
                return;
        } else {
            // The heap's reference passes to the dispatched event.
            tq_timeline_event_heap_pop(&context->in_heap, 1, &e);
            e.lane_index = -1;
        }
        if (tq_timeline_context_process_event_(context, &e))
            cache.forget_all();
        tq_timeline_event_deinit(&e);
    }
}

// Moves the next event a sink produced into the out heap: what the heap took (0 when full,
// 1), or -1 when the sink has nothing left.
int move_sink_event(tq_timeline_context *context, tq_timeline_sink *sink, bool transport)
{
    tq_timeline_event ev;
    if (tq_timeline_sink_poll(sink, 1, &ev) <= 0)
        return -1;
    if (!transport)
        ev.is_theme = context->is_theme;
    const int taken = tq_timeline_event_heap_push(&context->out_heap, 1, &ev);
    tq_timeline_event_deinit(&ev);
    return taken > 0 ? 1 : 0;
}

}  // namespace

int tq_timeline_context_process(tq_timeline_context *context, int64_t now)
{
    if (tq_timeline_mutex_trylock(context->process_mutex) != 0)
        return TQ_TIMELINE_ERR_BUSY;
    tq_timeline_clock_set_tempo(&context->clock, context->requested_tempo);
    if (context->status != TQ_TIMELINE_TRACK_STATUS_PLAYING) {
        tq_timeline_mutex_unlock(context->process_mutex);
        return 0;
    }
    tq_timeline_clock_update(&context->clock, now);
    context->logic_params.beat = context->clock.beat_end;
    context->forced_jumps = 0;

    const int n = tq_timeline_context_get_num_lanes(context);
    for (int k = 0; k < n; ++k) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, k);
        lane->clock.tempo = context->clock.tempo;
        lane->clock.beats_per_bar = context->clock.beats_per_bar;
        lane->clock.new_beats_per_bar = context->clock.beats_per_bar;
        lane->jumped = 0;
        if (lane->status == TQ_TIMELINE_LANE_STATUS_STOPPED)
            lane->clock.system_time = context->clock.system_time;
        else
            tq_timeline_clock_update(&lane->clock, context->clock.system_time);
    }

    tq_timeline_context_process_in_queue_(context);
    merge(context);

    // Sink output: the transport sink, then every registered sink in index order.
    int dropped = 0;
    for (int k = -1; k < tq_timeline_context_get_num_sinks(context); ++k) {
        const bool transport = k < 0;
        tq_timeline_sink *sink = transport ? context->transport_sink : tq_timeline_context_get_sink(context, k);
        tq_timeline_sink_process(sink);
        for (int taken; (taken = move_sink_event(context, sink, transport)) >= 0;) {
            dropped += 1 - taken;
            if (transport)
                TQ_LOG_DEBUG("Sink transport pushed %d event to out heap.", taken);
            else
                TQ_LOG_DEBUG("Sink %d pushed %d event to out heap.", sink->index, taken);
        }
    }
    // The engine drains the out heap after every step, so a full heap means this step
    // produced more than it holds.
    if (dropped > 0)
        TQ_LOG_WARNING("Out heap is full: dropped %d sink events in this step.", dropped);

    tq_timeline_mutex_unlock(context->process_mutex);
    return 0;
}
