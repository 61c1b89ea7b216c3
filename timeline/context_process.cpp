// One scheduling cycle of a timeline context: advance the clocks, take the pushed events in,
// then play everything of the new window in one merged order (due pushed events and the next
// event of every playing lane, earliest first), and collect what the sinks produce.
//
// Handlers and sinks may change lanes while the window is played, so lanes are always looked
// up again by index and no lane pointer is kept across a dispatch.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "timeline/context_internal.h"
#include "timeline/note_sink.h"

namespace {

// The step's own lines (the sink output and what a step drops) carry the step's name.
#define STEP_LOG(level, ...) \
    tq_timeline_logger_##level(&TQ_DEFAULT_LOG, "tq_timeline_context_process", __LINE__, __VA_ARGS__)

constexpr int OSC_TEXT_SIZE = 4096;
constexpr int HEX_TEXT_SIZE = 4095; // 4094 characters and the terminator

// A lane's offer to the merge: the event converted to context time, with where it came from.
struct lane_offer {
    tq_timeline_event event; // bytes of the sequence event; no reference of its own
    int lane;                // index of the offering lane, -1 for none
    int seq_index;           // index of the event in the lane's sequence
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

// A theme that follows a playing track takes its tempo and bars from that track: its own
// tempo and bars lanes stay silent.
bool follows_track(const tq_timeline_context *context, const tq_timeline_lane *lane)
{
    const uint32_t index = (uint32_t)lane->index;
    return context->follow && (index == TQ_TIMELINE_TRANSPORT_LANE_TEMPO || index == TQ_TIMELINE_TRANSPORT_LANE_BARS);
}

// The lane's next event (its next-event rule), or false when it offers none in this pass.
// *region is set when the offer is a region re-offered after a start or a jump. A MUTED
// lane offers its events as well, for the merge to pass over: it keeps its place in the
// music (its loop's jumps included), so that it plays on from there when unmuted.
bool lane_next_event(tq_timeline_context *context, tq_timeline_lane *lane, lane_offer *offer, bool *region)
{
    *region = false;
    if (lane->status == TQ_TIMELINE_LANE_STATUS_STOPPED || follows_track(context, lane))
        return false;
    const bool playing = lane->status == TQ_TIMELINE_LANE_STATUS_PLAYING;
    const bool refresh = playing && lane->refresh != 0;
    if (playing)
        lane->refresh = 0;
    tq_timeline_event_sequence *seq = lane->sequence;
    if (seq == nullptr)
        return false;
    const tq_timeline_clock *clock = &lane->clock;
    // A jump re-offers the region it lands in once (a jump forgets the last region); the
    // regions that begin later in the jump's step follow by the rule below.
    const bool landed = lane->jumped && lane->last_region == nullptr;
    const int i_region = playing && (lane->flags & TQ_TIMELINE_LANE_FLAG_REGIONS) != 0 && (refresh || landed)
                             ? tq_timeline_event_sequence_find_region(seq, -1, -1, clock->beat_start)
                             : -1;
    if (i_region >= 0 && &seq->events[i_region] != lane->last_region) {
        const int i = i_region;
        lane->last_region = &seq->events[i];
        offer->event = seq->events[i];
        offer->event.lane_index = lane->index;
        offer->event.offset =
            tq_timeline_sat_add_i64(tq_timeline_sat_sub_i64(seq->events[i].offset, clock->beat_start), lane->jump_base);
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

// The lane candidate as the merge defines it: every lane asked in index order, the earliest
// offer in event order wins, and a region re-offered after a start or a jump ends the asking.
// Costs one ask per lane and pass; the merge uses it when the ordered offers below cannot be
// had.
bool next_lane_candidate_by_scan(tq_timeline_context *context, lane_offer *best)
{
    bool have = false;
    const int n = tq_timeline_context_get_num_lanes(context);
    for (int k = 0; k < n; ++k) {
        lane_offer fresh;
        bool region = false;
        if (!lane_next_event(context, tq_timeline_context_get_lane(context, k), &fresh, &region))
            continue;
        if (region) {
            *best = fresh;
            return true;
        }
        if (!have || comes_before(&fresh.event, &best->event)) {
            *best = fresh;
            have = true;
        }
    }
    return have;
}

} // namespace

// The lanes' offers of one merge, kept in a binary heap in merge order so that a pass costs
// O(log lanes) instead of one ask per lane. Asking a lane again gives the same offer as long
// as nothing it depends on changed (its refresh flag, its sequence's cursor, the lanes and
// the clocks), so only these lanes are asked again before a pass: the lane that just played
// and the lanes playing the same sequence (they share its cursor), and a lane last asked
// while its refresh flag was set (its next answer differs). A dispatch that may have touched
// any lane starts everything afresh. The scan's other rule holds too: lanes not asked since
// then are asked in index order, and the first of them to re-offer a region ends the asking.
//
// A step does not ask every lane either: while the clocks advance, the lanes that can offer
// something in the new window are listed, and only they are asked; an ask of any other lane
// would say that it offers nothing.
struct tq_timeline_context_offers {
    struct slot {
        lane_offer offer;                           // valid while the lane is in the heap
        int32_t pos;                                // position in heap, -1 when the lane offers nothing
        int32_t shared_next;                        // next lane (in a ring) playing the same sequence; itself when none
        uint8_t again;                              // listed in again
        uint8_t unasked;                            // listed in unasked and not asked yet
        const tq_timeline_event_sequence *sequence; // the lane's sequence when the rings were made
    };
    int32_t capacity;     // lanes the arrays below hold
    int32_t lanes;        // lanes at the last reset
    int32_t count;        // lanes in heap
    int32_t num_again;    // lanes listed in again
    int32_t num_unasked;  // lanes listed in unasked
    int32_t next_unasked; // the first of them not asked yet
    int32_t linked;       // lanes the rings were made for; -1 when none were
    // 1 when the last merge ended with every lane asked and nothing offered or listed, the
    // state a step can start from without a reset.
    uint8_t settled;
    int64_t work; // lanes asked (and looked at by resets) in this step's merge
    slot *slots;
    // What orders two offers (the leading fields of event order) and whose they are.
    struct key {
        int64_t offset;
        int32_t priority;
        uint32_t type;
        int32_t lane_index;
        int32_t lane;
    };
    key *heap;        // the offers in merge order: heap[0] offers first
    int32_t *again;   // lanes to ask again before the next pass
    int32_t *unasked; // lanes to ask, in index order, before the lane candidate is known
};

void tq_timeline_context_offers_free_(tq_timeline_context_offers *offers)
{
    free(offers);
}

namespace {

using offers_t = tq_timeline_context_offers;

// The leading fields of comes_before; offers of two lanes always differ by lane index, so
// they decide, and the heap compares without reaching into the offers.
bool key_before(const offers_t::key &a, const offers_t::key &b)
{
    if (a.offset != b.offset)
        return a.offset < b.offset;
    if (a.priority != b.priority)
        return a.priority < b.priority;
    if (a.type != b.type)
        return a.type < b.type;
    return a.lane_index < b.lane_index;
}

void heap_place(offers_t *o, int pos, const offers_t::key &key)
{
    o->heap[pos] = key;
    o->slots[key.lane].pos = pos;
}

// Places key at the hole pos after raising it towards top past every later parent.
void rise(offers_t *o, int pos, offers_t::key key, int top)
{
    while (pos > top) {
        const int parent = (pos - 1) / 2;
        if (!key_before(key, o->heap[parent]))
            break;
        heap_place(o, pos, o->heap[parent]);
        pos = parent;
    }
    heap_place(o, pos, key);
}

void sift_up(offers_t *o, int pos)
{
    rise(o, pos, o->heap[pos], 0);
}

// The hole goes down along the earlier children to a leaf (one comparison a level), then the
// key rises from there: a lane's next offer usually lies behind most others, so this costs
// about half the comparisons of a plain sift-down.
void sift_down(offers_t *o, int pos)
{
    const offers_t::key key = o->heap[pos];
    const int top = pos;
    const int count = o->count;
    for (;;) {
        int child = 2 * pos + 1;
        if (child >= count)
            break;
        child += (int)(child + 1 < count && key_before(o->heap[child + 1], o->heap[child]));
        heap_place(o, pos, o->heap[child]);
        pos = child;
    }
    rise(o, pos, key, top);
}

// Stores what lane k offers now (offer NULL: nothing) and restores the heap order.
void set_offer(offers_t *o, int32_t k, const lane_offer *offer)
{
    offers_t::slot &s = o->slots[k];
    if (offer == nullptr) {
        if (s.pos < 0)
            return;
        const int pos = s.pos;
        s.pos = -1;
        if (--o->count == pos)
            return;
        const offers_t::key moved = o->heap[o->count];
        heap_place(o, pos, moved);
        sift_up(o, pos);
        sift_down(o, o->slots[moved.lane].pos);
        return;
    }
    s.offer = *offer;
    const tq_timeline_event &e = offer->event;
    const offers_t::key key = {e.offset, e.priority, e.type, e.lane_index, k};
    if (s.pos < 0) {
        heap_place(o, o->count++, key);
        sift_up(o, o->count - 1);
    } else {
        heap_place(o, s.pos, key);
        sift_up(o, s.pos);
        sift_down(o, s.pos);
    }
}

// Lanes still to be asked in index order need not be listed: they are asked anyway.
void ask_again_later(offers_t *o, int32_t k)
{
    offers_t::slot &s = o->slots[k];
    if (s.unasked || s.again)
        return;
    s.again = 1;
    o->again[o->num_again++] = k;
}

// Asks lane k and files its answer; true when it re-offered a region, which is then in
// *region_offer and not filed.
bool ask(tq_timeline_context *context, offers_t *o, int32_t k, lane_offer *region_offer)
{
    ++o->work;
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, k);
    const bool refreshing = lane->refresh != 0;
    lane_offer fresh;
    bool region = false;
    const bool has = lane_next_event(context, lane, &fresh, &region);
    if (region) {
        *region_offer = fresh;
        return true;
    }
    set_offer(o, k, has ? &fresh : nullptr);
    if (o->next_unasked < o->num_unasked && o->unasked[o->next_unasked] == k) {
        ++o->next_unasked;
        o->slots[k].unasked = 0;
    }
    // Its next answer differs only when the ask used up its refresh flag: a lane that does
    // not play keeps the flag and answers nothing until a dispatch starts everything afresh.
    if (refreshing && lane->refresh == 0)
        ask_again_later(o, k);
    return false;
}

// Links the lanes that play one sequence into rings, through the again array as scratch;
// nothing to do while the lanes and their sequences are those the rings were made for.
void link_shared_sequences(tq_timeline_context *context, offers_t *o)
{
    const int n = o->lanes;
    const auto seq = [&](int32_t k) { return tq_timeline_context_get_lane(context, k)->sequence; };
    bool same = o->linked == n;
    for (int k = 0; k < n && same; ++k)
        same = o->slots[k].sequence == seq(k);
    if (same)
        return;
    o->linked = n;
    for (int k = 0; k < n; ++k) {
        o->again[k] = k;
        o->slots[k].shared_next = k;
        o->slots[k].sequence = seq(k);
    }
    std::sort(o->again, o->again + n, [&](int32_t a, int32_t b) {
        const uintptr_t sa = reinterpret_cast<uintptr_t>(seq(a)), sb = reinterpret_cast<uintptr_t>(seq(b));
        return sa != sb ? sa < sb : a < b;
    });
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && seq(o->again[j]) == seq(o->again[i]))
            ++j;
        if (j - i > 1 && seq(o->again[i]) != nullptr)
            for (int m = i; m < j; ++m)
                o->slots[o->again[m]].shared_next = o->again[m + 1 < j ? m + 1 : i];
        i = j;
    }
}

// True unless an ask of the lane (PLAYING, not passed over) would offer nothing and change
// nothing, which the lane's next-event rule tells from its cursor's event alone: the events
// from the cursor on are passed over while they end before the window, and the first that
// does not decides.
bool may_offer(const tq_timeline_lane *lane)
{
    if (lane->refresh || ((lane->flags & TQ_TIMELINE_LANE_FLAG_REGIONS) != 0 && lane->jumped))
        return true;
    const tq_timeline_event_sequence *seq = lane->sequence;
    const tq_timeline_clock &c = lane->clock;
    if (seq == nullptr || c.beat_delta == 0 || seq->cursor < 0 || seq->cursor >= seq->num_events)
        return false;
    const tq_timeline_event &e = seq->events[seq->cursor];
    // The end saturates as the sequence's own search has it.
    int64_t end;
    if (!__builtin_add_overflow(e.offset, e.duration, &end) && end < c.beat_start)
        return true;
    return e.offset < c.beat_end && e.offset < tq_timeline_sat_add_i64(c.beat_start, c.beat_delta);
}

// True unless an ask of the lane would offer nothing and change nothing.
bool would_answer(const tq_timeline_context *context, const tq_timeline_lane *lane)
{
    if (lane->status == TQ_TIMELINE_LANE_STATUS_STOPPED || follows_track(context, lane))
        return false;
    return may_offer(lane);
}

// The offers with room for n lanes; NULL when they cannot be had (the merge then scans).
offers_t *offers_for(tq_timeline_context *context, int n)
{
    offers_t *o = context->offers;
    if (o != nullptr && o->capacity >= n)
        return o;
    // Room to spare, so that adding lanes one at a time does not reallocate each time.
    const int64_t capacity = (int64_t)n + n / 2 + 8;
    const size_t bytes =
        sizeof(offers_t) + (size_t)capacity * (sizeof(offers_t::slot) + sizeof(offers_t::key) + 2 * sizeof(int32_t));
    offers_t *grown = static_cast<offers_t *>(malloc(bytes));
    if (grown == nullptr) {
        TQ_LOG_ERROR("Could not order the offers of %d lanes: %s (%d)", n,
                     tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    free(o);
    o = grown;
    o->capacity = (int32_t)capacity;
    o->slots = reinterpret_cast<offers_t::slot *>(o + 1);
    o->heap = reinterpret_cast<offers_t::key *>(o->slots + capacity);
    o->again = reinterpret_cast<int32_t *>(o->heap + capacity);
    o->unasked = o->again + capacity;
    o->lanes = -1;
    o->linked = -1;
    o->settled = 0;
    context->offers = o;
    return o;
}

// Forgets every offer: every lane that may answer is to be asked again, in index order.
// NULL when the offers cannot be had: the merge then scans.
offers_t *reset_offers(tq_timeline_context *context)
{
    const int n = tq_timeline_context_get_num_lanes(context);
    offers_t *o = offers_for(context, n);
    if (o == nullptr)
        return nullptr;
    o->lanes = n;
    o->count = 0;
    link_shared_sequences(context, o);
    o->num_again = 0;
    const tq_timeline_lane *lanes = n > 0 ? tq_timeline_context_get_lane(context, 0) : nullptr;
    int listed = 0;
    for (int k = 0; k < n; ++k) {
        offers_t::slot &slot = o->slots[k];
        slot.pos = -1;
        slot.again = 0;
        slot.unasked = would_answer(context, &lanes[k]) ? 1 : 0;
        if (slot.unasked)
            o->unasked[listed++] = k;
    }
    o->num_unasked = listed;
    o->next_unasked = 0;
    // A look at a lane costs a fraction of an ask.
    o->work += n / 8;
    return o;
}

// The lane candidate of this pass, as the scan would choose it.
//
// The listed lanes are asked in list order. A lane asked again may list itself once more
// (its refresh flag was set): it takes a slot of the list already read, so that no lane is
// ever listed twice and the list never holds more than one entry per lane.
bool next_lane_candidate(tq_timeline_context *context, offers_t *o, lane_offer *best)
{
    const int listed = o->num_again;
    int kept = 0;
    for (int i = 0; i < listed; ++i) {
        const int32_t k = o->again[i];
        o->slots[k].again = 0;
        o->num_again = kept;
        const bool region = ask(context, o, k, best);
        kept = o->num_again;
        // No region comes back here in practice: these lanes were asked since the last
        // reset, with their refresh flag then cleared. Should one come, the lanes not yet
        // asked again stay listed ahead of those listed since, and the region's lane last.
        if (region) {
            const int rest = listed - i - 1;
            memmove(o->again + kept, o->again + i + 1, (size_t)rest * sizeof(int32_t));
            std::rotate(o->again, o->again + kept, o->again + kept + rest);
            o->num_again = kept + rest;
            ask_again_later(o, k);
            return true;
        }
    }
    o->num_again = kept;
    // A region's lane stays the first unasked one: it is asked again at the next pass.
    while (o->next_unasked < o->num_unasked)
        if (ask(context, o, o->unasked[o->next_unasked], best))
            return true;
    if (o->count == 0)
        return false;
    *best = o->slots[o->heap[0].lane].offer;
    return true;
}

// Lane k played its offer: it and the lanes sharing its sequence's cursor are asked again.
void offer_played(offers_t *o, int32_t k)
{
    if (k < 0 || k >= o->lanes)
        return;
    int32_t m = k;
    do {
        ask_again_later(o, m);
        m = o->slots[m].shared_next;
    } while (m != k);
}

// ---- Lane clocks -----------------------------------------------------------------------------

// Every lane takes the context's tempo and bar length and advances with its clock, a
// STOPPED lane in time only. A lane that ran in step with the context until now (its clock
// last moved at the context's last time) moves by the context's own deltas, with no
// conversion of its own.
//
// With o, the lanes that may offer something in the new window are listed in o->unasked;
// false when the offers must start afresh instead (the last merge ended early, or the lanes
// or their sequences are not those the offers were made for).
bool advance_lanes(tq_timeline_context *context, int64_t previous_time, offers_t *o)
{
    const tq_timeline_clock &cc = context->clock;
    const bool moved = cc.system_time > previous_time;
    const int n = tq_timeline_context_get_num_lanes(context);
    tq_timeline_lane *lanes = n > 0 ? tq_timeline_context_get_lane(context, 0) : nullptr;
    bool listing = o != nullptr && o->settled && o->lanes == n && o->linked == n;
    int listed = 0;
    for (int k = 0; k < n; ++k) {
        tq_timeline_lane *lane = &lanes[k];
        tq_timeline_clock &c = lane->clock;
        c.tempo = cc.tempo;
        c.beats_per_bar = cc.beats_per_bar;
        c.new_beats_per_bar = cc.beats_per_bar;
        lane->jumped = 0;
        if (lane->status == TQ_TIMELINE_LANE_STATUS_STOPPED) {
            c.system_time = cc.system_time;
            continue;
        }
        if (c.system_time != previous_time) {
            tq_timeline_clock_update(&c, cc.system_time);
        } else if (moved) {
            tq_timeline_clock_advance(&c, cc.system_time, cc.time_delta, cc.beat_delta);
        } else {
            c.time_delta = 0;
            c.time_start = c.time_end;
        }
        if (!listing)
            continue;
        if (o->slots[k].sequence != lane->sequence) {
            listing = false;
        } else if (would_answer(context, lane)) {
            o->unasked[listed++] = k;
            o->slots[k].unasked = 1;
        }
    }
    if (!listing)
        return false;
    o->num_unasked = listed;
    o->next_unasked = 0;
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

// What the context's handler rows answer to, so that the messages no row can take (the
// lanes' notes, most of what a step plays) are told so without matching them row by row.
// The rows name their addresses in full; a row with a pattern turns the filter off.
struct address_filter {
    bool made = false;
    bool usable = false;
    uint64_t lengths = 0; // bit n: a row's address has n characters (bit 63: 63 or more)
};

uint64_t length_bit(uint32_t len)
{
    return 1ull << (len < 63 ? len : 63);
}

void make_filter(const tq_timeline_osc_server *server, address_filter *f)
{
    f->made = true;
    f->usable = true;
    for (int k = 0; k < server->count; ++k) {
        const tq_timeline_osc_handler &row = server->handlers[k];
        if (row.address == nullptr || row.address_wild)
            f->usable = false;
        else
            f->lengths |= length_bit(row.address_len);
    }
}

// True when no row of the server can match the message's address.
bool no_row_takes(const tq_timeline_osc_server *server, address_filter *f, const tq_timeline_osc_data *data)
{
    if (!f->made)
        make_filter(server, f);
    if (!f->usable || data->bytes == nullptr || data->typetag_offset < 1 || data->typetag_offset > data->size)
        return false;
    const char *address = reinterpret_cast<const char *>(data->bytes);
    const size_t len = strnlen(address, (size_t)data->typetag_offset);
    if ((f->lengths & length_bit((uint32_t)len)) == 0)
        return true;
    for (int k = 0; k < server->count; ++k) {
        const tq_timeline_osc_handler &row = server->handlers[k];
        if (row.address_len == len && memcmp(row.address, address, len) == 0)
            return false;
    }
    return true;
}

// 0 or more when a handler consumed the event. *ran tells whether a handler was called.
int tq_timeline_context_process_osc_event_(tq_timeline_context *context, tq_timeline_event *e, bool *ran,
                                           address_filter *filter)
{
    const tq_timeline_osc_data *data = reinterpret_cast<const tq_timeline_osc_data *>(e->payload);
    // The debug lines tell every message's row: they take the whole way.
    if (!debug_on() && no_row_takes(&context->osc_server, filter, data)) {
        *ran = false;
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    int row = -1;
    const int r = tq_timeline_osc_server_handle_data(&context->osc_server, data, &row, e);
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
        TQ_LOG_DEBUG("Ignored logic event with invalid action type (event offset=%lld, type=%d).", (long long)e->offset,
                     (int)logic->action);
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

// What one merge keeps while it plays the window.
struct merge_state {
    address_filter filter;
    int64_t sink_pushes = 0; // events handed to sinks
};

// Sinks whose push only keeps the event: nothing they do reaches back into the context.
bool sink_push_is_contained(const tq_timeline_sink *sink)
{
    return sink->type == TQ_TIMELINE_SINK_TYPE_OUTPUT_ || sink->type == TQ_TIMELINE_SINK_TYPE_NOTE_;
}

// Plays one event: the context consumes it, or it goes to its lane's sinks (pushed events:
// to the out heap). True when a handler or a sink may have changed lanes.
bool tq_timeline_context_process_event_(tq_timeline_context *context, tq_timeline_event *e, merge_state *m)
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
    // A jump moves its own lane only, which the merge asks again anyway (it just played).
    case TQ_TIMELINE_EVENT_TYPE_LOGIC: r = tq_timeline_context_process_logic_event_(context, e); break;
    case TQ_TIMELINE_EVENT_TYPE_OSC:
        r = tq_timeline_context_process_osc_event_(context, e, &touched, &m->filter);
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
        ++m->sink_pushes;
        const int s = tq_timeline_sink_push(sink, 1, e);
        if (s < 0)
            TQ_LOG_WARNING("Lane %d sink %d encountered an error (%d): %s", e->lane_index, p, s,
                           tq_timeline_string_err(s));
        else if (!debug_on())
            continue;
        else if (s == 0)
            TQ_LOG_DEBUG("Lane %d sink %d ignored event (event offset=%lld type=%d)", e->lane_index, p,
                         (long long)e->offset, (int)e->type);
        else
            TQ_LOG_DEBUG("Pushed event from lane %d to sink %d (event offset=%lld type=%d)", e->lane_index, sink->index,
                         (long long)e->offset, (int)e->type);
    }
    return touched;
}

// A lane's offer as the dispatch plays it, holding a reference of its own to the sequence's
// payload. The payload is shared, not copied: nothing rewrites a payload that another holder
// shares (the sink poll stamps a private copy), and the reference keeps it alive should a
// handler replace the lane's sequence meanwhile. The cursor moves past the offer first.
void tq_timeline_context_get_next_event_(tq_timeline_context *context, const lane_offer *q, tq_timeline_event *out)
{
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, q->lane);
    if (lane != nullptr && lane->sequence != nullptr)
        lane->sequence->cursor = q->seq_index + 1;
    *out = q->event;
    if (out->payload != nullptr)
        tq_timeline_refcounted_incref(out->payload);
    if (out->duration < 0)
        out->duration = 0;
    out->output_index = -1;
    out->is_theme = context->is_theme;
}

// Past what one step carries the lane's event is not played, but a loop jump still jumps:
// a lane that missed it would run on past its loop. 1 when the event was dropped.
int pass_over(tq_timeline_context *context, const lane_offer *q)
{
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, q->lane);
    if (lane == nullptr)
        return 1;
    if (lane->sequence != nullptr)
        lane->sequence->cursor = q->seq_index + 1;
    if (q->event.type != TQ_TIMELINE_EVENT_TYPE_LOGIC || q->event.payload == nullptr)
        return 1;
    // The logic is only read: the sequence's own payload serves, without a copy.
    tq_timeline_event e = q->event;
    context->logic_params.lane_beat = lane->clock.beat_end;
    return tq_timeline_context_process_logic_event_(context, &e) >= 0 ? 0 : 1;
}

bool lane_is_muted(tq_timeline_context *context, int index)
{
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(context, index);
    return lane != nullptr && lane->status == TQ_TIMELINE_LANE_STATUS_MUTED;
}

// The in-heap's first event when it is due before window_end (events from before the window
// are due as well), as the merge considers it: with lane_index -1.
bool due_pushed_event(tq_timeline_context *context, int64_t window_end, tq_timeline_event *due)
{
    const tq_timeline_event *h = tq_timeline_event_heap_peek(&context->in_heap);
    if (h == nullptr || h->offset >= window_end)
        return false;
    *due = *h;
    due->lane_index = -1;
    return true;
}

// Plays the window's events in merge order. listed: the offers list the lanes to ask (see
// advance_lanes); otherwise they start afresh.
//
// A step plays at most TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS events, what the engine's queues
// carry in one step, and does at most TQ_TIMELINE_CONTEXT_MAX_STEP_WORK lane asks' worth of
// work (every event a script sink takes has every lane asked again, and an event can go to
// any number of sinks), so that its cost stays bounded whatever a document puts at one
// time. Beyond that, pushed events wait in the in-heap for the next step and lane events
// are dropped, counted in one warning.
void merge(tq_timeline_context *context, bool listed)
{
    const int64_t window_end = tq_timeline_sat_add_i64(context->clock.beat_start, context->clock.beat_delta);
    offers_t *offers = nullptr;
    if (!context->merge_by_scan)
        offers = listed ? context->offers : reset_offers(context);
    if (offers) {
        offers->settled = 0;
        offers->work = 0;
    }
    int played = 0;
    int dropped = 0;
    int64_t scanned = 0; // the work of a merge without offers
    merge_state state;
    for (;;) {
        // An event handed to a sink costs about as much as asking lanes a dozen times.
        const int64_t work = (offers ? offers->work : scanned) + 16 * state.sink_pushes;
        const bool full = played >= TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS || work > TQ_TIMELINE_CONTEXT_MAX_STEP_WORK;
        tq_timeline_event due;
        const bool have_h = !full && due_pushed_event(context, window_end, &due);
        lane_offer q;
        if (!offers)
            scanned += tq_timeline_context_get_num_lanes(context);
        const bool have_q =
            offers ? next_lane_candidate(context, offers, &q) : next_lane_candidate_by_scan(context, &q);
        if (!have_h && !have_q)
            break;
        tq_timeline_event e;
        if (have_q && (!have_h || tq_timeline_event_cmp(&q.event, &due) < 0)) {
            if (offers)
                offer_played(offers, q.lane);
            if (full || lane_is_muted(context, q.lane)) {
                const int passed = pass_over(context, &q);
                dropped += full ? passed : 0;
                continue;
            }
            tq_timeline_context_get_next_event_(context, &q, &e);
        } else {
            // The heap's reference passes to the dispatched event.
            tq_timeline_event_heap_pop(&context->in_heap, 1, &e);
            e.lane_index = -1;
        }
        ++played;
        if (tq_timeline_context_process_event_(context, &e, &state) && offers)
            offers = reset_offers(context);
        tq_timeline_event_deinit(&e);
    }
    if (offers)
        offers->settled = 1;
    if (dropped > 0)
        STEP_LOG(warning,
                 "More was due in this step than a step carries (%d events, %d lane asks): dropped %d lane events.",
                 TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS, TQ_TIMELINE_CONTEXT_MAX_STEP_WORK, dropped);
}

// Moves the next event a sink produced into the out heap: what the heap took (0 when full,
// 1), or -1 when the sink has nothing left. Into a full heap the event is only released.
int move_sink_event(tq_timeline_context *context, tq_timeline_sink *sink, bool transport)
{
    tq_timeline_event ev;
    if (tq_timeline_event_heap_get_num_available(&context->out_heap) <= 0) {
        if (sink->ops.poll == nullptr || sink->ops.poll(sink, 1, &ev) <= 0)
            return -1;
        tq_timeline_event_deinit(&ev);
        return 0;
    }
    if (tq_timeline_sink_poll(sink, 1, &ev) <= 0)
        return -1;
    if (!transport)
        ev.is_theme = context->is_theme;
    const int taken = tq_timeline_event_heap_push(&context->out_heap, 1, &ev);
    tq_timeline_event_deinit(&ev);
    return taken > 0 ? 1 : 0;
}

// Sinks with nothing to do are passed over: an output sink does nothing but hand on what it
// holds, and a note sink produces only in its process (which also follows the clock, so it
// runs every step) or when an event reaches it.
bool nothing_to_poll(tq_timeline_sink *sink)
{
    if (sink->type == TQ_TIMELINE_SINK_TYPE_OUTPUT_)
        return tq_timeline_event_heap_get_num_events(&reinterpret_cast<tq_timeline_output_sink *>(sink)->heap) == 0;
    if (sink->type == TQ_TIMELINE_SINK_TYPE_NOTE_)
        return tq_timeline_event_queue_is_empty(&reinterpret_cast<tq_timeline_note_sink *>(sink)->out_queue);
    return false;
}

// Sink output: the transport sink, then every registered sink in index order. A sink may
// change the context's sinks: the array is read afresh for each one.
void collect_sink_output(tq_timeline_context *context)
{
    int dropped = 0;
    for (int k = -1; k < context->sinks.length; ++k) {
        const bool transport = k < 0;
        tq_timeline_sink *sink =
            transport ? context->transport_sink : static_cast<tq_timeline_sink **>(context->sinks.data)[k];
        if (sink == nullptr)
            continue;
        // Most steps leave a performer's note sink nothing but the clock to follow.
        if (sink->type == TQ_TIMELINE_SINK_TYPE_NOTE_) {
            if (!tq_timeline_note_sink_follow_clock_(reinterpret_cast<tq_timeline_note_sink *>(sink)))
                sink->ops.process(sink);
        } else if (sink->ops.process != nullptr && sink->type != TQ_TIMELINE_SINK_TYPE_OUTPUT_) {
            sink->ops.process(sink);
        }
        if (nothing_to_poll(sink))
            continue;
        for (int taken; (taken = move_sink_event(context, sink, transport)) >= 0;) {
            dropped += 1 - taken;
            if (!debug_on())
                continue;
            if (transport)
                STEP_LOG(debug, "Sink transport pushed %d event to out heap.", taken);
            else
                STEP_LOG(debug, "Sink %d pushed %d event to out heap.", sink->index, taken);
        }
    }
    // The engine drains the out heap after every step, so a full heap means this step
    // produced more than it holds.
    if (dropped > 0)
        STEP_LOG(warning, "Out heap is full: dropped %d sink events in this step.", dropped);
}

} // namespace

int tq_timeline_context_process(tq_timeline_context *context, int64_t now)
{
    // A scheduling cycle is the step the log counts repeats in: a message that comes once
    // per event is logged once per cycle, with the number of its repeats.
    tq_timeline_logger_begin_step();
    if (tq_timeline_mutex_trylock(context->process_mutex) != 0)
        return TQ_TIMELINE_ERR_BUSY;
    tq_timeline_clock_set_tempo(&context->clock, context->requested_tempo);
    if (context->status != TQ_TIMELINE_TRACK_STATUS_PLAYING) {
        tq_timeline_mutex_unlock(context->process_mutex);
        return 0;
    }
    const int64_t previous_time = context->clock.system_time;
    tq_timeline_clock_update(&context->clock, now);
    context->logic_params.beat = context->clock.beat_end;
    context->forced_jumps = 0;

    const bool listed = advance_lanes(context, previous_time, context->merge_by_scan ? nullptr : context->offers);
    tq_timeline_context_process_in_queue_(context);
    merge(context, listed);
    collect_sink_output(context);

    tq_timeline_mutex_unlock(context->process_mutex);
    return 0;
}
