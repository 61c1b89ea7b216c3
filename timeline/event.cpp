#include "timeline/event.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/array.h"
#include "foundation/convert.h"
#include "foundation/pages.h"
#include "foundation/status.h"
#include "timeline/logic.h"
#include "timeline/osc_dispatch.h"

namespace {

const char *const TQ_TIMELINE_EVENT_TYPE_STRINGS_[4] = {"NONE", "OSC", "LOGIC", "SEQUENCE"};

template <typename T>
int cmp3(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The payload kinds, told apart by their free operations, in the order they sort in.
enum payload_kind { kOther, kOsc, kLogic, kSequence };

payload_kind kind_of(const tq_timeline_refcounted *p)
{
    if (p->free == tq_timeline_osc_free_)
        return kOsc;
    if (p->free == tq_timeline_logic_free_)
        return kLogic;
    if (p->free == tq_timeline_event_sequence_free_)
        return kSequence;
    return kOther;
}

int osc_cmp(const tq_timeline_osc_data *a, const tq_timeline_osc_data *b)
{
    const int32_t sa = a->bytes ? a->size : 0, sb = b->bytes ? b->size : 0;
    const int r = sa && sb ? memcmp(a->bytes, b->bytes, (size_t)(sa < sb ? sa : sb)) : 0;
    return r ? (r < 0 ? -1 : 1) : cmp3(sa, sb);
}

int statement_cmp(const tq_timeline_logic_statement &a, const tq_timeline_logic_statement &b)
{
    int r;
    if ((r = cmp3(a.test, b.test)) || (r = cmp3(a.input, b.input)) || (r = cmp3(a.negate, b.negate)) ||
        (r = cmp3(a.value_type, b.value_type)))
        return r;
    if ((r = a.value_type == TQ_TIMELINE_LOGIC_VALUE_FLOAT ? cmp3(a.value.f, b.value.f) : cmp3(a.value.i, b.value.i)))
        return r;
    r = strncmp(a.param, b.param, sizeof a.param);
    return r ? (r < 0 ? -1 : 1) : 0;
}

int logic_cmp(const tq_timeline_logic *a, const tq_timeline_logic *b)
{
    int r;
    if ((r = cmp3(a->action, b->action)) || (r = cmp3(a->jump_offset, b->jump_offset)) ||
        (r = cmp3(a->relative, b->relative)) || (r = cmp3(a->statements.length, b->statements.length)))
        return r;
    const auto *sa = static_cast<const tq_timeline_logic_statement *>(a->statements.data);
    const auto *sb = static_cast<const tq_timeline_logic_statement *>(b->statements.data);
    for (int32_t i = 0; i < a->statements.length && !r; ++i)
        r = statement_cmp(sa[i], sb[i]);
    return r;
}

int sequence_cmp(const tq_timeline_event_sequence *a, const tq_timeline_event_sequence *b)
{
    int r = cmp3(a->num_events, b->num_events);
    for (int32_t i = 0; i < a->num_events && !r; ++i)
        r = tq_timeline_event_cmp(&a->events[i], &b->events[i]);
    return r;
}

// The last tie-break of the event order: what the payloads hold, never where they were
// allocated, so that one input gives one order from run to run. Payloads of equal contents
// compare equal: such events are interchangeable wherever they go.
int payload_cmp(const tq_timeline_refcounted *a, const tq_timeline_refcounted *b)
{
    if (a == nullptr || b == nullptr)
        return a ? 1 : (b ? -1 : 0);
    const payload_kind ka = kind_of(a), kb = kind_of(b);
    if (ka != kb)
        return cmp3(ka, kb);
    switch (ka) {
    case kOsc:
        return osc_cmp(reinterpret_cast<const tq_timeline_osc_data *>(a),
                       reinterpret_cast<const tq_timeline_osc_data *>(b));
    case kLogic:
        return logic_cmp(reinterpret_cast<const tq_timeline_logic *>(a),
                         reinterpret_cast<const tq_timeline_logic *>(b));
    case kSequence:
        return sequence_cmp(reinterpret_cast<const tq_timeline_event_sequence *>(a),
                            reinterpret_cast<const tq_timeline_event_sequence *>(b));
    default: return 0;
    }
}

tq_timeline_refcounted *as_ref(tq_timeline_event_sequence *seq)
{
    return reinterpret_cast<tq_timeline_refcounted *>(seq);
}

// Deep copies of count events into a fresh block, so that a failing payload copy can be undone
// before the sequence is touched. *out is nullptr for count 0.
int copy_events(tq_timeline_event **out, int count, const tq_timeline_event *events)
{
    *out = nullptr;
    if (count <= 0)
        return 0;
    tq_timeline_event *block = static_cast<tq_timeline_event *>(malloc(sizeof(tq_timeline_event) * (size_t)count));
    if (!block)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    for (int i = 0; i < count; ++i) {
        const int r = tq_timeline_event_init_copy(&block[i], &events[i]);
        if (r < 0) {
            for (int j = 0; j < i; ++j)
                tq_timeline_event_deinit(&block[j]);
            free(block);
            return r;
        }
    }
    *out = block;
    return 0;
}

void release_events(tq_timeline_event *block, int count)
{
    for (int i = 0; i < count; ++i)
        tq_timeline_event_deinit(&block[i]);
    free(block);
}

// Grows the array of seq by extra records (num_events unchanged); -2 and no change on failure.
int grow(tq_timeline_event_sequence *seq, int extra)
{
    if (extra > INT32_MAX - seq->num_events)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const size_t n = (size_t)seq->num_events + (size_t)extra;
    void *p = realloc(seq->events, n * sizeof(tq_timeline_event));
    if (!p)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    seq->events = static_cast<tq_timeline_event *>(p);
    return 0;
}

// Events mostly come in order already (a document lists them so, a batch appends behind
// the rest): a look along the block is all they cost then.
void sort_block(tq_timeline_event *events, int count)
{
    int k = 1;
    while (k < count && tq_timeline_event_cmp(&events[k - 1], &events[k]) <= 0)
        ++k;
    if (k < count)
        tq_timeline_quicksort(events, count, (int)sizeof(tq_timeline_event), tq_timeline_event_sortcmp, nullptr);
}

// Lowest index in [lo, hi) whose offset is at or after beat; hi when none.
int lower_bound(const tq_timeline_event *events, int lo, int hi, int64_t beat)
{
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (events[mid].offset < beat)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Lowest index in [lo, hi) whose offset is after beat; hi when none.
int upper_bound(const tq_timeline_event *events, int lo, int hi, int64_t beat)
{
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (events[mid].offset <= beat)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int64_t event_end(const tq_timeline_event *e)
{
    return tq_timeline_sat_add_i64(e->offset, e->duration);
}

// The index range [*lo, *hi) that the window queries look at: from first, at most max events.
bool window_range(const tq_timeline_event_sequence *seq, int first, int max, int *lo, int *hi)
{
    if (!seq || first < 0 || max <= 0 || first >= seq->num_events)
        return false;
    *lo = first;
    *hi = max < seq->num_events - first ? first + max : seq->num_events;
    return true;
}

// ---- Region lookup --------------------------------------------------------------------------
//
// The region lookup wants the latest event before a position that still covers it. A walk
// back over the events costs as many steps as there are events in between, which a lane
// full of loop jumps (events without duration) makes long, and a lane asks again after
// every jump. A long sequence therefore keeps, for every block of kRegionBlock events, the
// latest end of a region in it, in a max-tree over the blocks: a lookup scans at most two
// blocks and descends the tree once.

constexpr int kRegionBlock = 32;
// A lookup walks this many events back before it turns to the tree (which it makes then).
constexpr int kRegionWalk = 64;

void drop_regions(tq_timeline_event_sequence *seq)
{
    free(seq->regions);
    seq->regions = nullptr;
}

} // namespace

// A header and, behind it in the same allocation, the tree of 2 x leaves nodes: node v holds
// the max of nodes 2v and 2v + 1, the leaves the blocks.
struct tq_timeline_event_sequence_regions {
    int32_t num_events;              // what it was made for
    const tq_timeline_event *events; // likewise
    uint8_t sorted;                  // 0: offsets out of order, the lookup walks
    int32_t leaves;                  // power of two, at least the number of blocks
    int64_t *tree;                   // the nodes, behind the header
};

namespace {

// The latest end of a region in each block (INT64_MIN for none), and above them their
// maxima. nullptr when memory runs out.
tq_timeline_event_sequence_regions *make_regions(const tq_timeline_event_sequence *seq)
{
    const int n = seq->num_events;
    const int blocks = (n + kRegionBlock - 1) / kRegionBlock;
    int leaves = 1;
    while (leaves < blocks)
        leaves *= 2;
    auto *r = static_cast<tq_timeline_event_sequence_regions *>(
        malloc(sizeof(tq_timeline_event_sequence_regions) + sizeof(int64_t) * 2 * (size_t)leaves));
    if (!r)
        return nullptr;
    r->tree = reinterpret_cast<int64_t *>(r + 1);
    r->num_events = n;
    r->events = seq->events;
    r->leaves = leaves;
    r->sorted = 1;
    for (int b = 0; b < leaves; ++b) {
        int64_t latest = INT64_MIN;
        for (int i = b * kRegionBlock; i < n && i < (b + 1) * kRegionBlock; ++i) {
            const tq_timeline_event *e = &seq->events[i];
            if (i > 0 && e->offset < seq->events[i - 1].offset)
                r->sorted = 0;
            if (e->duration > 0 && event_end(e) > latest)
                latest = event_end(e);
        }
        r->tree[leaves + b] = latest;
    }
    for (int v = leaves - 1; v >= 1; --v)
        r->tree[v] = r->tree[2 * v] > r->tree[2 * v + 1] ? r->tree[2 * v] : r->tree[2 * v + 1];
    return r;
}

// The sequence's tree, made (again) when it has none or the events changed under it; nullptr
// when memory runs out.
const tq_timeline_event_sequence_regions *regions_of(const tq_timeline_event_sequence *seq)
{
    auto *s = const_cast<tq_timeline_event_sequence *>(seq);
    if (s->regions && (s->regions->num_events != s->num_events || s->regions->events != s->events))
        drop_regions(s);
    if (!s->regions)
        s->regions = make_regions(s);
    return s->regions;
}

// The last block below `below` whose latest region end is after beat; -1 for none.
int last_block_reaching(const tq_timeline_event_sequence_regions *r, int below, int64_t beat)
{
    const int64_t *t = r->tree;
    const auto descend = [&](int v) {
        while (v < r->leaves)
            v = t[2 * v + 1] > beat ? 2 * v + 1 : 2 * v;
        return v - r->leaves;
    };
    // The nodes covering [0, below): those on the right come from right to left, those on the
    // left from left to right, so the left ones are looked at last and backwards.
    int left[32];
    int num_left = 0;
    for (int l = r->leaves, h = r->leaves + below; l < h; l >>= 1, h >>= 1) {
        if (l & 1)
            left[num_left++] = l++;
        if (h & 1) {
            --h;
            if (t[h] > beat)
                return descend(h);
        }
    }
    while (num_left > 0)
        if (t[left[--num_left]] > beat)
            return descend(left[num_left]);
    return -1;
}

// The first block in [from, to) holding a region that ends at or after beat; -1 for none.
int first_block_reaching(const tq_timeline_event_sequence_regions *r, int from, int to, int64_t beat)
{
    const int64_t *t = r->tree;
    const auto descend = [&](int v) {
        while (v < r->leaves)
            v = t[2 * v] >= beat ? 2 * v : 2 * v + 1;
        return v - r->leaves;
    };
    // The nodes covering [from, to): those on the left come from left to right, those on the
    // right from right to left, so the right ones are looked at last and backwards.
    int right[32];
    int num_right = 0;
    for (int l = r->leaves + from, h = r->leaves + to; l < h; l >>= 1, h >>= 1) {
        if (l & 1) {
            if (t[l] >= beat)
                return descend(l);
            ++l;
        }
        if (h & 1)
            right[num_right++] = --h;
    }
    while (num_right > 0)
        if (t[right[--num_right]] >= beat)
            return descend(right[num_right]);
    return -1;
}

// The first index in [from, to) of a region (a positive duration) that ends at or after beat;
// -1 for none.
int first_region_reaching(const tq_timeline_event_sequence *seq, const tq_timeline_event_sequence_regions *r, int from,
                          int to, int64_t beat)
{
    const auto reaches = [&](int i) {
        const tq_timeline_event *e = &seq->events[i];
        return e->duration > 0 && event_end(e) >= beat;
    };
    const int head_end = std::min(to, (from + kRegionBlock - 1) / kRegionBlock * kRegionBlock);
    for (int i = from; i < head_end; ++i)
        if (reaches(i))
            return i;
    if (head_end >= to)
        return -1;
    const int b = first_block_reaching(r, head_end / kRegionBlock, to / kRegionBlock, beat);
    const int tail = b >= 0 ? b * kRegionBlock : to / kRegionBlock * kRegionBlock;
    for (int i = tail; i < to; ++i)
        if (reaches(i))
            return i;
    return -1;
}

bool covers(const tq_timeline_event *e, int64_t beat)
{
    return e->offset <= beat && e->duration > 0 && event_end(e) > beat;
}

// The latest index in [stop, from] that covers beat, walking back; -1 for none.
int walk_back(const tq_timeline_event *events, int from, int stop, int64_t beat)
{
    for (int i = from; i >= stop; --i)
        if (covers(&events[i], beat))
            return i;
    return -1;
}
} // namespace

// ---- Events -------------------------------------------------------------------------------

void tq_timeline_event_init(tq_timeline_event *event, uint32_t type, int64_t offset, int64_t duration,
                            tq_timeline_refcounted *payload)
{
    memset(event, 0, sizeof(*event));
    event->type = type;
    event->offset = offset;
    event->duration = duration > 0 ? duration : 0;
    event->payload = payload ? tq_timeline_refcounted_incref(payload) : nullptr;
    event->lane_index = -1;
    event->sink_index = -1;
    event->output_index = -1;
    event->priority = 0;
    event->is_theme = 0;
}

int tq_timeline_event_init_copy(tq_timeline_event *dst, const tq_timeline_event *src)
{
    tq_timeline_refcounted *payload = nullptr;
    if (src->payload) {
        const int r = tq_timeline_refcounted_copy(&payload, src->payload);
        if (r < 0)
            return r;
        if (!payload)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    memset(dst, 0, sizeof(*dst));
    dst->type = src->type;
    dst->offset = src->offset;
    dst->duration = src->duration > 0 ? src->duration : 0;
    dst->payload = payload;
    dst->lane_index = src->lane_index;
    dst->sink_index = src->sink_index;
    dst->output_index = -1;
    dst->priority = src->priority;
    dst->is_theme = src->is_theme;
    return 0;
}

void tq_timeline_event_deinit(tq_timeline_event *event)
{
    if (event->payload)
        tq_timeline_refcounted_decref(event->payload);
    event->payload = nullptr;
    event->type = TQ_TIMELINE_EVENT_TYPE_NONE;
}

int tq_timeline_event_incref(tq_timeline_event *event)
{
    if (!event->payload)
        return -1;
    tq_timeline_refcounted_incref(event->payload);
    // Safe to read: this record now holds a reference of its own.
    return tq_timeline_refcounted_get_refcount(event->payload);
}

int tq_timeline_event_decref(tq_timeline_event *event)
{
    if (!event->payload)
        return -1;
    // Read before the decrement: afterwards another holder may free the payload at any time.
    const int before = tq_timeline_refcounted_get_refcount(event->payload);
    event->payload = tq_timeline_refcounted_decref(event->payload);
    if (!event->payload)
        return 0;
    return before > 1 ? before - 1 : 1;
}

uint32_t tq_timeline_event_get_type(const tq_timeline_event *event)
{
    return event->type;
}

int tq_timeline_event_cmp(const tq_timeline_event *a, const tq_timeline_event *b)
{
    int r = cmp3(a->offset, b->offset);
    if (r)
        return r;
    if ((r = cmp3(a->priority, b->priority)))
        return r;
    if ((r = cmp3(a->type, b->type)))
        return r;
    if ((r = cmp3(a->lane_index, b->lane_index)))
        return r;
    if ((r = cmp3(a->duration, b->duration)))
        return r;
    if ((r = cmp3(a->is_theme, b->is_theme)))
        return r;
    if ((r = cmp3(a->output_index, b->output_index)))
        return r;
    if ((r = cmp3(a->sink_index, b->sink_index)))
        return r;
    return a->payload == b->payload ? 0 : payload_cmp(a->payload, b->payload);
}

int tq_timeline_event_sortcmp(const void *a, const void *b, void *user)
{
    (void)user;
    return tq_timeline_event_cmp(static_cast<const tq_timeline_event *>(a), static_cast<const tq_timeline_event *>(b));
}

bool tq_timeline_event_is_overlapping(const tq_timeline_event *event, int64_t start, int64_t length)
{
    return event->offset < tq_timeline_sat_add_i64(start, length) && event_end(event) >= start;
}

int tq_timeline_event_find_type(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < 4; ++i)
        if (strcmp(name, TQ_TIMELINE_EVENT_TYPE_STRINGS_[i]) == 0)
            return i;
    return -1;
}

const char *tq_timeline_event_type_get_name(uint32_t type)
{
    return type < 4 ? TQ_TIMELINE_EVENT_TYPE_STRINGS_[type] : "INVALID";
}

// ---- Event sequences ----------------------------------------------------------------------

int tq_timeline_event_sequence_new(tq_timeline_event_sequence **out, int count, const tq_timeline_event *events)
{
    *out = nullptr;
    tq_timeline_event_sequence *seq =
        static_cast<tq_timeline_event_sequence *>(calloc(1, sizeof(tq_timeline_event_sequence)));
    if (!seq)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_event *block = nullptr;
    const int r = copy_events(&block, count, events);
    if (r < 0) {
        free(seq);
        return r;
    }
    tq_timeline_refcounted_init(as_ref(seq), tq_timeline_event_sequence_free_);
    seq->ref.copy = tq_timeline_event_sequence_copy_;
    seq->num_events = block ? count : 0;
    seq->events = block;
    seq->cursor = 0;
    *out = seq;
    return 0;
}

void tq_timeline_event_sequence_free_(tq_timeline_refcounted *obj)
{
    tq_timeline_event_sequence *seq = reinterpret_cast<tq_timeline_event_sequence *>(obj);
    if (!seq)
        return;
    release_events(seq->events, seq->num_events);
    drop_regions(seq);
    free(seq);
}

int tq_timeline_event_sequence_copy_(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj)
{
    const tq_timeline_event_sequence *src = reinterpret_cast<const tq_timeline_event_sequence *>(obj);
    tq_timeline_event_sequence *seq = nullptr;
    const int r = tq_timeline_event_sequence_new(&seq, src->num_events, src->events);
    if (r < 0)
        return r;
    *out = as_ref(seq);
    return 0;
}

int tq_timeline_event_sequence_get_num_events(const tq_timeline_event_sequence *seq)
{
    return seq->num_events;
}

int tq_timeline_event_sequence_add_events(tq_timeline_event_sequence *seq, int count, const tq_timeline_event *events)
{
    if (count <= 0)
        return 0;
    tq_timeline_event *block = nullptr;
    int r = copy_events(&block, count, events);
    if (r < 0)
        return r;
    if ((r = grow(seq, count)) < 0) {
        release_events(block, count);
        return r;
    }
    memcpy(seq->events + seq->num_events, block, sizeof(tq_timeline_event) * (size_t)count);
    free(block);
    seq->num_events += count;
    sort_block(seq->events, seq->num_events);
    drop_regions(seq);
    return count;
}

int tq_timeline_event_sequence_take_events(tq_timeline_event_sequence *seq, int count, tq_timeline_event *events)
{
    if (count <= 0)
        return 0;
    const int r = grow(seq, count);
    if (r < 0)
        return r;
    tq_timeline_pages_bring_in_block(seq->events + seq->num_events, sizeof(tq_timeline_event) * (size_t)count);
    memcpy(seq->events + seq->num_events, events, sizeof(tq_timeline_event) * (size_t)count);
    seq->num_events += count;
    sort_block(seq->events, seq->num_events);
    drop_regions(seq);
    return count;
}

int tq_timeline_event_sequence_append_events(tq_timeline_event_sequence *seq, int64_t gap, int count,
                                             const tq_timeline_event *events)
{
    if (count <= 0)
        return 0;
    tq_timeline_event *block = nullptr;
    int r = copy_events(&block, count, events);
    if (r < 0)
        return r;
    if ((r = grow(seq, count)) < 0) {
        release_events(block, count);
        return r;
    }
    // The shift is taken from the last event's start, not its end. Negative gaps and offsets
    // count as 0 so that nothing lands before the last event.
    const int64_t base = seq->num_events > 0 ? seq->events[seq->num_events - 1].offset : 0;
    const int64_t shift = tq_timeline_sat_add_i64(base, gap > 0 ? gap : 0);
    for (int i = 0; i < count; ++i) {
        const int64_t o = block[i].offset > 0 ? block[i].offset : 0;
        block[i].offset = tq_timeline_sat_add_i64(o, shift);
    }
    sort_block(block, count);
    memcpy(seq->events + seq->num_events, block, sizeof(tq_timeline_event) * (size_t)count);
    free(block);
    seq->num_events += count;
    drop_regions(seq);
    return count;
}

int tq_timeline_event_sequence_insert_events(tq_timeline_event_sequence *seq, int64_t at, int64_t gap, int count,
                                             const tq_timeline_event *events)
{
    if (count <= 0)
        return 0;
    if (seq->num_events <= 0)
        return tq_timeline_event_sequence_append_events(seq, at, count, events);
    tq_timeline_event *block = nullptr;
    int r = copy_events(&block, count, events);
    if (r < 0)
        return r;
    if ((r = grow(seq, count)) < 0) {
        release_events(block, count);
        return r;
    }
    const int n = seq->num_events;
    const int idx = lower_bound(seq->events, 0, n, at);
    const int64_t h = idx < n ? seq->events[idx].offset : 0;
    // Every event before idx starts before at, so clamping the inserted offsets at 0 keeps
    // them behind those.
    for (int i = 0; i < count; ++i) {
        const int64_t o = block[i].offset > 0 ? block[i].offset : 0;
        block[i].offset = tq_timeline_sat_add_i64(o, at);
    }
    sort_block(block, count);
    if (idx < n)
        memmove(seq->events + idx + count, seq->events + idx, sizeof(tq_timeline_event) * (size_t)(n - idx));
    memcpy(seq->events + idx, block, sizeof(tq_timeline_event) * (size_t)count);
    free(block);
    if (idx < n) {
        // A negative gap would put the moved events before the inserted ones.
        const int64_t g = gap > 0 ? gap : 0;
        const int64_t last = seq->events[idx + count - 1].offset;
        const int64_t delta = tq_timeline_sat_sub_i64(tq_timeline_sat_add_i64(g, last), h);
        for (int i = idx + count; i < n + count; ++i)
            seq->events[i].offset = tq_timeline_sat_add_i64(seq->events[i].offset, delta);
    }
    seq->num_events = n + count;
    drop_regions(seq);
    return count;
}

int tq_timeline_event_sequence_remove_events(tq_timeline_event_sequence *seq, int first, int count)
{
    if (first < 0 || first >= seq->num_events)
        return -1;
    if (count <= 0)
        return 0;
    const int n = count < seq->num_events - first ? count : seq->num_events - first;
    for (int i = first; i < first + n; ++i)
        tq_timeline_event_deinit(&seq->events[i]);
    const int rest = seq->num_events - first - n;
    if (rest > 0)
        memmove(seq->events + first, seq->events + first + n, sizeof(tq_timeline_event) * (size_t)rest);
    seq->num_events -= n;
    if (seq->num_events == 0) {
        free(seq->events);
        seq->events = nullptr;
    } else {
        // When the shrink fails the larger block simply stays in use.
        void *p = realloc(seq->events, sizeof(tq_timeline_event) * (size_t)seq->num_events);
        if (p)
            seq->events = static_cast<tq_timeline_event *>(p);
    }
    drop_regions(seq);
    return n;
}

int64_t tq_timeline_event_sequence_get_duration(const tq_timeline_event_sequence *seq)
{
    if (seq->num_events <= 0)
        return 0;
    return event_end(&seq->events[seq->num_events - 1]);
}

void tq_timeline_event_sequence_sort(tq_timeline_event_sequence *seq)
{
    sort_block(seq->events, seq->num_events);
    drop_regions(seq);
}

int tq_timeline_event_sequence_search(const tq_timeline_event_sequence *seq, int64_t beat)
{
    const int n = seq->num_events;
    if (n <= 0)
        return -1;
    if (seq->events[0].offset >= beat)
        return 0;
    if (seq->events[n - 1].offset < beat)
        return -1;
    return lower_bound(seq->events, 0, n, beat);
}

int tq_timeline_event_sequence_get_window_start(const tq_timeline_event_sequence *seq, int first, int max,
                                                int64_t start, int64_t length, int *out_index)
{
    int lo, hi;
    if (!window_range(seq, first, max, &lo, &hi) || length <= 0)
        return 0;
    // An event exactly at the last offset still starts in a window that begins there.
    if (start > seq->events[hi - 1].offset)
        return 0;
    const int i = lower_bound(seq->events, lo, hi, start);
    const int j = lower_bound(seq->events, i, hi, tq_timeline_sat_add_i64(start, length));
    if (out_index)
        *out_index = i;
    return j - i;
}

int tq_timeline_event_sequence_get_window_overlap(const tq_timeline_event_sequence *seq, int first, int max,
                                                  int64_t start, int64_t length, int *out_first)
{
    int lo, hi;
    if (!window_range(seq, first, max, &lo, &hi))
        return 0;
    const int64_t end = tq_timeline_sat_add_i64(start, length > 0 ? length : 0);
    if (end < seq->events[lo].offset || event_end(&seq->events[hi - 1]) <= start)
        return 0;
    int l = lower_bound(seq->events, lo, hi, start);
    if (l == hi)
        l = hi - 1;
    const int u = lower_bound(seq->events, lo, hi, end);
    // The walk stops at the first event that ends at or before start: an earlier long event
    // that still reaches into the window is not part of the run.
    int s = l;
    while (s > lo && event_end(&seq->events[s - 1]) > start)
        --s;
    if (u - s <= 0)
        return 0;
    if (out_first)
        *out_first = s;
    return u - s;
}

int tq_timeline_event_sequence_get_next(const tq_timeline_event_sequence *seq, int64_t start, int64_t length)
{
    const int n = seq->num_events;
    if (seq->cursor < 0 || seq->cursor >= n)
        return -1;
    const int64_t end = tq_timeline_sat_add_i64(start, length);
    const auto offer = [&](int i) { return i < n && seq->events[i].offset < end ? i : -1; };
    const int near = n - seq->cursor > kRegionWalk ? seq->cursor + kRegionWalk : n;
    for (int i = seq->cursor; i < near; ++i) {
        if (event_end(&seq->events[i]) >= start)
            return offer(i);
    }
    if (near == n)
        return -1;
    // A long run of events that ended before start (a lane put back to the start of its
    // sequence by a jump): in a sorted sequence the first event from here on that does not
    // end before start is either the first that starts at or after start or a region before
    // it that reaches start.
    const tq_timeline_event_sequence_regions *r = regions_of(seq);
    if (!r || !r->sorted) {
        for (int i = near; i < n; ++i)
            if (event_end(&seq->events[i]) >= start)
                return offer(i);
        return -1;
    }
    const int starting = lower_bound(seq->events, near, n, start);
    const int region = first_region_reaching(seq, r, near, starting, start);
    return offer(region >= 0 ? region : starting);
}

int tq_timeline_event_sequence_find_region(const tq_timeline_event_sequence *seq, int lo, int hi, int64_t beat)
{
    const int n = seq->num_events;
    if (n <= 0)
        return -1;
    if (lo < 0)
        lo = 0;
    if (hi < 0 || hi > n)
        hi = n;
    if (lo > hi)
        return -1;
    const int u = upper_bound(seq->events, lo, hi, beat);
    if (u <= 0 || u > n)
        return -1;
    const int near = u - kRegionWalk > lo ? u - kRegionWalk : lo;
    const int found = walk_back(seq->events, u - 1, near, beat);
    if (found >= 0 || near == lo)
        return found;
    const tq_timeline_event_sequence_regions *r = regions_of(seq);
    if (!r || !r->sorted)
        return walk_back(seq->events, near - 1, lo, beat);
    // Sorted: every event before u starts at or before beat, so a block reaches beat exactly
    // when one of its regions covers it. The rest of near's block first, then the tree.
    const int block = near / kRegionBlock;
    const int block_start = block * kRegionBlock;
    int i = walk_back(seq->events, near - 1, block_start > lo ? block_start : lo, beat);
    if (i >= 0 || block_start <= lo)
        return i;
    const int b = last_block_reaching(r, block, beat);
    if (b < 0)
        return -1;
    const int end = (b + 1) * kRegionBlock - 1;
    i = walk_back(seq->events, end, b * kRegionBlock, beat);
    return i >= lo ? i : -1;
}
