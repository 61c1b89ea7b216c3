// Track document reader: performers (with their graphs and parameters), controls, media,
// markers and scripts.
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "foundation/base64.h"
#include "foundation/easing.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "model/track_reader_internal.h"

// The performers step logs under its own name.
#define PERFORMERS_WARNING(fmt, ...)                                                       \
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, "tq_timeline_parse_performers_", __LINE__, \
                               fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Fills a text list from a JSON array: one entry per element, nullptr for an empty text or
// an element that is not a text. 0 or a negative status.
int read_text_list(tq_timeline_array *out, const cJSON *list)
{
    // An absent member, or one that is not an array, gives an empty list and success. The lookup
    // that fetched it has already reported any wrong type.
    if (!cJSON_IsArray(list))
        return 0;
    for (const cJSON *c = list->child; c; c = c->next) {
        // The wrong element is reported here, yet it still takes a slot as nullptr, so entries
        // stay at their document positions: ["a", 5, ""] gives "a", nullptr, nullptr.
        tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_TEXT);
        int err = 0;
        // err is set only when the copy cannot be allocated. A non-text or empty element yields
        // nullptr and leaves err at 0.
        char *text = tq_timeline_track_reader_dup_text_(c, &err);
        if (err < 0)
            return err;
        // The pointer itself is stored in the list. If the append fails, the text was never taken,
        // so it is freed here.
        int rc = tq_timeline_array_append(out, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &text);
        if (rc < 0) {
            free(text);
            return rc;
        }
    }
    return 0;
}

// Names match exactly and case-sensitively. A missing or non-text type, or another name such as
// "Audio", gives UNKNOWN, which read_graph_refs skips.
uint32_t block_type_of(const cJSON *item)
{
    const char *type = tq_timeline_track_reader_text_(item);
    if (!type)
        return TQ_TIMELINE_BLOCK_TYPE_UNKNOWN;
    if (strcmp(type, "tq_core") == 0)
        return TQ_TIMELINE_BLOCK_TYPE_TQ_CORE;
    if (strcmp(type, "audio") == 0)
        return TQ_TIMELINE_BLOCK_TYPE_AUDIO;
    if (strcmp(type, "note") == 0)
        return TQ_TIMELINE_BLOCK_TYPE_NOTE;
    if (strcmp(type, "script") == 0)
        return TQ_TIMELINE_BLOCK_TYPE_SCRIPT;
    return TQ_TIMELINE_BLOCK_TYPE_UNKNOWN;
}

// config may be nullptr when it is absent or not an object. Every lookup below then finds nothing,
// and the block keeps zero counts and no mappings.
void read_core_config(tq_timeline_track_performer_block *block, const cJSON *config)
{
    block->num_cursors = tq_timeline_track_reader_i32_at_(config, "num_cursors");
    // Only the number of instruments is kept. A member that is not a list counts 0.
    block->num_instruments =
        tq_timeline_track_reader_count_(tq_timeline_track_reader_member_(config, "instruments", TQ_TRACK_JSON_LIST));
    const cJSON *mappings = tq_timeline_track_reader_member_(config, "instrument_cursor_mappings", TQ_TRACK_JSON_LIST);
    int count = 0;
    // This first pass only counts, capped at TQ_TIMELINE_TRACK_MAX_MAPPINGS, so the table is
    // allocated once at its final size. Elements past the cap are ignored.
    for (const cJSON *c = mappings ? mappings->child : nullptr; c && count < TQ_TIMELINE_TRACK_MAX_MAPPINGS;
         c = c->next)
        ++count;
    block->instrument_cursor_mappings =
        count > 0 ? static_cast<int32_t(*)[2]>(calloc((size_t)count, sizeof(*block->instrument_cursor_mappings)))
                  : nullptr;
    // Running out of memory drops the mappings but keeps the block. Setting count to 0 makes the
    // fill loop do nothing and num_mappings 0.
    if (!block->instrument_cursor_mappings && count > 0) {
        TQ_LOG_ERROR("Could not keep the instrument_cursor_mappings of block %s.%s: %s", block->section, block->key,
                     tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY));
        count = 0;
    }
    int p = 0;
    // p advances for every element, valid or not, so an element that is not a pair of numbers
    // leaves its calloc'ed row at {0, 0}. For example, [[1,2],"x",[3,4]] gives rows
    // {1,2},{0,0},{3,4} and num_mappings 3.
    for (const cJSON *c = mappings ? mappings->child : nullptr; c && p < count; c = c->next, p++) {
        tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_ARRAY);
        const cJSON *instrument = tq_timeline_track_reader_element_(c, 0, TQ_TRACK_JSON_NUMBER);
        const cJSON *cursor = tq_timeline_track_reader_element_(c, 1, TQ_TRACK_JSON_NUMBER);
        if (instrument && cursor) {
            block->instrument_cursor_mappings[p][0] = tq_timeline_track_reader_i32_(instrument);
            block->instrument_cursor_mappings[p][1] = tq_timeline_track_reader_i32_(cursor);
        }
    }
    block->num_mappings = p;
    block->percussion = tq_timeline_track_reader_flag_at_(config, "percussion") ? 1 : 0;
}

// The named members of a performer element and of its members, sorted by (parent, name,
// position), so that a graph reference finds its section and key by binary search: a
// cJSON member lookup walks the members one by one, and a document with many references
// into a performer with many members would take time in the square of its size.
struct member_entry {
    // The object that holds the member: either the performer element itself or one of its members.
    const cJSON *parent;
    const cJSON *item;
    // Order in the building walk. It only breaks ties between equal names, so the earliest one in
    // the document sorts first.
    size_t pos;
};

struct member_index {
    member_entry *entries; // nullptr: look members up one by one
    size_t count;
};

// Less-than test for lower_bound. Parents compare by address through std::less, which orders even
// unrelated pointers; within one parent, names compare by strcmp.
bool member_before(const member_entry &e, const cJSON *parent, const char *name)
{
    if (e.parent != parent)
        return std::less<const cJSON *>()(e.parent, parent);
    return strcmp(e.item->string, name) < 0;
}

// Only two levels are indexed, the element's members and their members, which is all a [section,
// key] reference can name.
void member_index_build(member_index *index, const cJSON *element)
{
    index->entries = nullptr;
    index->count = 0;
    size_t n = 0;
    // The first pass counts named nodes only. Array elements have no string and are left out, so
    // both passes agree on n.
    for (const cJSON *c = element->child; c; c = c->next) {
        n += c->string != nullptr;
        for (const cJSON *g = c->child; g; g = g->next)
            n += g->string != nullptr;
    }
    // When there is nothing to index, or n entries would overflow a size_t byte count, entries
    // stays nullptr and lookups fall back to cJSON's member walk.
    if (n == 0 || n > SIZE_MAX / sizeof(member_entry))
        return;
    member_entry *entries = (member_entry *)malloc(n * sizeof(member_entry));
    // An allocation failure is not an error here: the fallback gives the same answers, only more
    // slowly.
    if (!entries)
        return;
    size_t k = 0;
    for (const cJSON *c = element->child; c; c = c->next) {
        if (c->string)
            entries[k] = {element, c, k}, k++;
        for (const cJSON *g = c->child; g; g = g->next)
            if (g->string)
                entries[k] = {c, g, k}, k++;
    }
    // The pos tie-break makes the order strict. Of duplicate names in one object, the earliest
    // sorts first, matching what cJSON's own lookup returns.
    std::sort(entries, entries + n, [](const member_entry &a, const member_entry &b) {
        if (a.parent != b.parent)
            return std::less<const cJSON *>()(a.parent, b.parent);
        int c = strcmp(a.item->string, b.item->string);
        return c < 0 || (c == 0 && a.pos < b.pos);
    });
    index->entries = entries;
    index->count = n;
}

// The first member of parent named name, as cJSON_GetObjectItemCaseSensitive finds it.
const cJSON *member_index_find(const member_index *index, const cJSON *parent, const char *name)
{
    // A section that did not resolve arrives here as nullptr. The key lookup then fails too, so a
    // bad reference is reported once rather than twice.
    if (!parent)
        return nullptr;
    if (!index->entries)
        return cJSON_GetObjectItemCaseSensitive(parent, name);
    const member_entry *begin = index->entries;
    const member_entry *end = begin + index->count;
    // lower_bound gives the first entry not before (parent, name). It is a hit only if both the
    // parent and the name agree; otherwise that name is absent under that parent.
    const member_entry *e =
        std::lower_bound(begin, end, 0, [&](const member_entry &m, int) { return member_before(m, parent, name); });
    return e < end && e->parent == parent && strcmp(e->item->string, name) == 0 ? e->item : nullptr;
}

// Adds the block of every graph reference that resolves. 0 or a negative status. The
// blocks are gathered first and added at once: a block is over a kilobyte, and growing the
// graph one block at a time would copy it over and over.
int read_graph_refs(tq_timeline_track_performer *performer, const cJSON *graph, const cJSON *element,
                    const member_index *members)
{
    // read_graph calls this only with a graph that has a child, so num_refs is at least 1 and the
    // allocation is never of zero bytes.
    const int num_refs = tq_timeline_track_reader_count_(graph);
    tq_timeline_track_performer_block *blocks =
        (tq_timeline_track_performer_block *)malloc((size_t)num_refs * sizeof(tq_timeline_track_performer_block));
    if (!blocks)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    int n = 0;
    int rc = 0;
    // Refs that fail a check are skipped with continue, so n counts only filled blocks and
    // blocks[0..n) stays contiguous.
    for (const cJSON *ref = graph->child; ref && n < num_refs; ref = ref->next) {
        // If the ref is not an object or has no array "value", pair is nullptr. The element
        // lookups then return nullptr, and the ref is dropped at the section/key test.
        const cJSON *pair = tq_timeline_track_reader_member_(ref, "value", TQ_TRACK_JSON_ARRAY);
        const char *section =
            tq_timeline_track_reader_text_(tq_timeline_track_reader_element_(pair, 0, TQ_TRACK_JSON_TEXT));
        const char *key =
            tq_timeline_track_reader_text_(tq_timeline_track_reader_element_(pair, 1, TQ_TRACK_JSON_TEXT));
        if (!section || !key)
            continue;
        // Resolves ["section", "key"] as element.section.key. For example, ["synth", "lead"] finds
        // the element's member "synth" and then that member's "lead".
        const cJSON *source = member_index_find(members, member_index_find(members, element, section), key);
        if (!source) {
            // This counts against the document's cap on fault lines. Past the cap the reference is
            // still skipped, just not logged.
            if (tq_timeline_track_reader_count_fault_())
                PERFORMERS_WARNING("%s: graph reference [\"%s\", \"%s\"] names no block of the performer",
                                   tq_timeline_track_reader_performer_label_(performer).text,
                                   tq_timeline_track_reader_quote_(section).text,
                                   tq_timeline_track_reader_quote_(key).text);
            continue;
        }
        const cJSON *type_item = tq_timeline_track_reader_member_(source, "type", TQ_TRACK_JSON_TEXT);
        const uint32_t type = block_type_of(type_item);
        if (type == TQ_TIMELINE_BLOCK_TYPE_UNKNOWN) {
            const char *name = tq_timeline_track_reader_text_(type_item);
            // If the type is absent or not a text, it was either reported by the lookup or is
            // simply missing, and the ref is skipped silently. Only a text naming an unknown type
            // gets this line.
            if (name && tq_timeline_track_reader_count_fault_())
                PERFORMERS_WARNING(
                    "%s: block %s.%s has the unknown type \"%s\" (the types are \"tq_core\", "
                    "\"audio\", \"note\" and \"script\")",
                    tq_timeline_track_reader_performer_label_(performer).text,
                    tq_timeline_track_reader_quote_(section).text, tq_timeline_track_reader_quote_(key).text,
                    tq_timeline_track_reader_quote_(name).text);
            continue;
        }
        tq_timeline_track_performer_block *block = &blocks[n];
        // A failed init breaks out before n++, so that block is not deinited below.
        rc = tq_timeline_track_performer_block_init_(block, type);
        if (rc < 0)
            break;
        n++;
        // Only tq_core blocks get their section, key and config filled. Other types keep what init
        // gave them.
        if (type == TQ_TIMELINE_BLOCK_TYPE_TQ_CORE) {
            tq_timeline_string_copy(block->section, section, sizeof(block->section));
            tq_timeline_string_copy(block->key, key, sizeof(block->key));
            read_core_config(block, tq_timeline_track_reader_member_(source, "config", TQ_TRACK_JSON_OBJECT));
        }
    }
    // All n blocks are appended in one call. On success the graph holds their contents, so only
    // the temporary array is freed below.
    if (rc >= 0 && n > 0)
        rc = tq_timeline_array_append(&performer->graph, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, n, blocks);
    // On a failure from init or from the append, the n initialized blocks still own their
    // allocations, such as mapping tables, and are released here.
    if (rc < 0) {
        for (int b = 0; b < n; b++)
            tq_timeline_track_performer_block_deinit_(&blocks[b], nullptr);
    }
    free(blocks);
    return rc < 0 ? rc : 0;
}

// Resolves the graph references of a performer element into blocks. 0 or a negative status.
int read_graph(tq_timeline_track_performer *performer, const cJSON *element)
{
    // An absent or empty graph means there is nothing to resolve, and no index is built.
    const cJSON *graph = tq_timeline_track_reader_member_(element, "graph", TQ_TRACK_JSON_LIST);
    if (!graph || !graph->child)
        return 0;
    member_index members;
    // A failed build leaves entries as nullptr, which member_index_find handles with the slower
    // lookup, so no status is checked.
    member_index_build(&members, element);
    int rc = read_graph_refs(performer, graph, element, &members);
    free(members.entries);
    return rc;
}

// What the parameter copies of one document may still take, in bytes.
struct param_budget {
    // Starts at TQ_TIMELINE_TRACK_PARAM_COPY_BYTES_MAX for the whole document and is shared by
    // every performer.
    int64_t left;
    // Set when the budget first runs out, so the skip is logged once per document.
    bool warned;
};

// Blocks of one performer ordered by (section, key, graph index), so that each source finds
// its blocks in graph order by a binary search instead of a scan of the whole graph.
struct block_index {
    // Points into performer->graph's storage, so it is valid only while the graph is not appended
    // to.
    const tq_timeline_track_performer_block *blocks;
    // Graph indices sorted by (section, key, index); nullptr when the graph is empty or allocation
    // failed.
    int32_t *order;
    int count;
};

// Three-way result in strcmp style, comparing section first, then key.
int compare_block_keys(const tq_timeline_track_performer_block *b, const char *section, const char *key)
{
    int c = strcmp(b->section, section);
    return c ? c : strcmp(b->key, key);
}

int block_index_build(block_index *index, const tq_timeline_track_performer *performer)
{
    // read_parameters builds this after read_graph, so it sees every block this performer has.
    index->count = tq_timeline_array_get_length(&performer->graph);
    index->blocks = (const tq_timeline_track_performer_block *)performer->graph.data;
    index->order = nullptr;
    // For an empty graph, order stays nullptr with count 0, and attach_param searches an empty
    // range and finds nothing.
    if (index->count <= 0)
        return 0;
    index->order = (int32_t *)malloc((size_t)index->count * sizeof(int32_t));
    if (!index->order)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    for (int i = 0; i < index->count; i++)
        index->order[i] = i;
    const tq_timeline_track_performer_block *blocks = index->blocks;
    // The index tie-break keeps blocks with equal section and key in graph order, so a parameter
    // reaches the earliest such block first.
    std::sort(index->order, index->order + index->count, [blocks](int32_t a, int32_t b) {
        int c = compare_block_keys(&blocks[a], blocks[b].section, blocks[b].key);
        return c < 0 || (c == 0 && a < b);
    });
    return 0;
}

// Attaches param to every block whose section and key equal the source's texts, in graph
// order, as long as the document's budget allows. 0 or a negative status.
int attach_param(tq_timeline_track_performer *performer, const block_index *index, const char *section_text,
                 const char *key_text, const tq_timeline_track_performer_block_param *param, int64_t cost,
                 param_budget *budget)
{
    // A source names a block by the block's stored texts (cut to 27 bytes): a longer text
    // equals none of them. A text that is missing compares as empty.
    const char *section = section_text ? section_text : "";
    const char *key = key_text ? key_text : "";
    // A text this long cannot be a stored one in full. Returning before the search keeps it from
    // matching a stored text that was cut to fit.
    if (strnlen(section, TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE) >= TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE ||
        strnlen(key, TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE) >= TQ_TIMELINE_TRACK_BLOCK_KEY_SIZE)
        return 0;
    const tq_timeline_track_performer_block *blocks = index->blocks;
    const int32_t *begin = index->order;
    const int32_t *end = begin + index->count;
    // Finds the first slot whose block is not before (section, key). The loop then walks every
    // equal block.
    const int32_t *pos = std::lower_bound(
        begin, end, 0, [&](int32_t b, int) { return compare_block_keys(&blocks[b], section, key) < 0; });
    for (; pos < end && compare_block_keys(&blocks[*pos], section, key) == 0; pos++) {
        // The budget is checked per attachment: a source matching three blocks spends cost three
        // times, and the first copy that does not fit ends this source.
        if (cost > budget->left) {
            if (!budget->warned) {
                PERFORMERS_WARNING("Parameter copies would pass %d bytes; further parameter attachments are skipped",
                                   TQ_TIMELINE_TRACK_PARAM_COPY_BYTES_MAX);
                budget->warned = true;
            }
            return 0;
        }
        tq_timeline_track_performer_block *block =
            (tq_timeline_track_performer_block *)tq_timeline_array_get_ptr(&performer->graph, *pos);
        // On failure this returns at once. Copies already attached stay on their blocks, and their
        // cost stays spent.
        int rc = tq_timeline_array_append(&block->params, 0, 1, param);
        if (rc < 0)
            return rc;
        budget->left -= cost;
    }
    return 0;
}

// Reads each parameter and adds a copy of it to every graph block its "ref" sources name.
// 0 or a negative status.
int read_parameters(tq_timeline_track_performer *performer, const cJSON *element, param_budget *budget)
{
    const cJSON *params = tq_timeline_track_reader_member_(element, "parameters", TQ_TRACK_JSON_LIST);
    if (!params || !params->child)
        return 0;
    block_index index;
    // A failed build makes err negative, so the loop never runs and the status is returned after
    // free(nullptr).
    int err = block_index_build(&index, performer);
    for (const cJSON *el = params->child; el && err >= 0; el = el->next) {
        tq_timeline_track_performer_block_param param;
        memset(&param, 0, sizeof(param));
        // name and interpolation share err. If either copy runs out of memory, the inner loop does
        // not run, and the outer loop ends after this parameter is released.
        param.name = tq_timeline_track_reader_dup_text_at_(el, "name", &err);
        param.interpolation = tq_timeline_track_reader_dup_text_at_(el, "interpolation", &err);
        param.min = tq_timeline_track_reader_number_at_(el, "min");
        param.max = tq_timeline_track_reader_number_at_(el, "max");
        // Three cases. Absent gives 0. A number gives 1 unless it is 0. Any other kind, already
        // reported as a wrong type (true, "yes"), gives 1.
        const cJSON *enabled = tq_timeline_track_reader_member_(el, "enabled", TQ_TRACK_JSON_NUMBER);
        if (!enabled)
            param.enabled = 0;
        else if (cJSON_IsNumber(enabled))
            param.enabled = cJSON_GetNumberValue(enabled) != 0.0 ? 1 : 0;
        else
            param.enabled = 1;
        // What one attached copy holds: the record and its two texts.
        const int64_t cost = (int64_t)sizeof(param) + (param.name ? (int64_t)strlen(param.name) + 1 : 0) +
                             (param.interpolation ? (int64_t)strlen(param.interpolation) + 1 : 0);

        const cJSON *sources = tq_timeline_track_reader_member_(el, "sources", TQ_TRACK_JSON_LIST);
        for (const cJSON *src = sources ? sources->child : nullptr; src && err >= 0; src = src->next) {
            const char *type = tq_timeline_track_reader_text_at_(src, "type");
            // Sources of any other type are ignored; only "ref" names blocks.
            if (!type || strcmp(type, "ref") != 0)
                continue;
            const cJSON *value = tq_timeline_track_reader_member_(src, "value", TQ_TRACK_JSON_ARRAY);
            // Exactly two elements are required. ["section"] or ["section", "key", "x"] is skipped
            // without a report.
            if (!cJSON_IsArray(value) || cJSON_GetArraySize(value) != 2)
                continue;
            const char *section =
                tq_timeline_track_reader_text_(tq_timeline_track_reader_element_(value, 0, TQ_TRACK_JSON_TEXT));
            const char *key =
                tq_timeline_track_reader_text_(tq_timeline_track_reader_element_(value, 1, TQ_TRACK_JSON_TEXT));
            // A section or key that is not a text arrives as nullptr and is compared as empty.
            err = attach_param(performer, &index, section, key, &param, cost, budget);
        }
        // The parameter's own texts are released once, after all of its sources are handled.
        tq_timeline_track_performer_block_param_deinit_(&param, nullptr);
    }
    free(index.order);
    return err < 0 ? err : 0;
}

} // namespace

// Reads "performers" in document order. Each performer is appended only after its texts, lists,
// graph and parameters are read, so a later step sees the graph built for the same performer.
void tq_timeline_parse_performers_(tq_timeline_track_model *model, const cJSON *doc)
{
    // A missing "performers", or one that is not a list, leaves model->performers as it was.
    const cJSON *list = tq_timeline_track_reader_member_(doc, "performers", TQ_TRACK_JSON_LIST);
    if (!list) {
        TQ_LOG_WARNING("Could not parse performers: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
        return;
    }
    // One budget covers the whole document, so many performers cannot each take the full
    // allowance.
    param_budget budget = {TQ_TIMELINE_TRACK_PARAM_COPY_BYTES_MAX, false};
    for (const cJSON *el = list->child; el; el = el->next) {
        tq_timeline_track_performer performer;
        int rc = tq_timeline_track_performer_init_(&performer);
        if (rc >= 0) {
            tq_timeline_track_reader_copy_text_at_(performer.name, sizeof(performer.name), el, "name");
            const cJSON *type_item = tq_timeline_track_reader_member_(el, "type", TQ_TRACK_JSON_TEXT);
            const char *type = tq_timeline_track_reader_text_(type_item);
            // An absent type means sequence. A type that is present but not a text makes type
            // nullptr, falls to the unknown branch and skips the performer.
            if (!type_item || (type && strcmp(type, "sequence") == 0)) {
                performer.type = TQ_TIMELINE_PERFORMER_TYPE_SEQUENCE;
            } else if (type && strcmp(type, "stinger") == 0) {
                performer.type = TQ_TIMELINE_PERFORMER_TYPE_STINGER;
            } else if (type && strcmp(type, "instrument") == 0) {
                performer.type = TQ_TIMELINE_PERFORMER_TYPE_INSTRUMENT;
            } else {
                // Only this performer is dropped; reading goes on with the next element.
                TQ_LOG_WARNING("Unknown performer type: %s", type ? type : "");
                tq_timeline_track_performer_deinit_(&performer, nullptr);
                continue;
            }
            performer.percussion = tq_timeline_track_reader_flag_at_(el, "percussion") ? 1 : 0;
            tq_timeline_track_reader_copy_text_at_(performer.id, sizeof(performer.id), el, "id");
            tq_timeline_track_reader_copy_text_at_(performer.script, sizeof(performer.script), el, "script");
            // sequences, overrides and media each become a list of texts. The first negative
            // status skips every later step.
            rc = read_text_list(&performer.sequences,
                                tq_timeline_track_reader_member_(el, "sequences", TQ_TRACK_JSON_ARRAY));
            if (rc >= 0)
                rc = read_text_list(&performer.overrides,
                                    tq_timeline_track_reader_member_(el, "overrides", TQ_TRACK_JSON_ARRAY));
            if (rc >= 0)
                rc = read_text_list(&performer.media,
                                    tq_timeline_track_reader_member_(el, "media", TQ_TRACK_JSON_ARRAY));
            // The graph is read before the parameters, because read_parameters indexes the blocks
            // read_graph produced.
            if (rc >= 0)
                rc = read_graph(&performer, el);
            if (rc >= 0)
                rc = read_parameters(&performer, el, &budget);
        }
        if (rc >= 0)
            rc = tq_timeline_array_append(&model->performers, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &performer);
        // A negative status ends the whole section. Performers already appended stay; this one is
        // released.
        if (rc < 0) {
            tq_timeline_track_performer_deinit_(&performer, nullptr);
            TQ_LOG_WARNING("Could not parse performers: %s", tq_timeline_string_err(rc));
            return;
        }
    }
}

// ---- controls ----

namespace {

double clamp_unit(double v)
{
    // NaN passes through unchanged: neither comparison holds for it.
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

const char *const CONTROL_TYPE_TEXTS[] = {"parameter", "stinger", "part",  "toggle",
                                          "state",     "trigger", "motif", "playable"};

// The position in CONTROL_TYPE_TEXTS is the returned type, so "toggle" gives 3. nullptr or an
// unlisted text gives TQ_TIMELINE_TRACK_CONTROL_TYPE_PARAMETER.
uint32_t control_type_of(const char *text)
{
    for (uint32_t i = 0; text && i < sizeof(CONTROL_TYPE_TEXTS) / sizeof(CONTROL_TYPE_TEXTS[0]); i++)
        if (strcmp(text, CONTROL_TYPE_TEXTS[i]) == 0)
            return i;
    return TQ_TIMELINE_TRACK_CONTROL_TYPE_PARAMETER;
}

int read_control(tq_timeline_track_control *control, const cJSON *el)
{
    // All four texts are attempted, and a single check follows. err changes only on out of memory.
    int err = 0;
    control->name = tq_timeline_track_reader_dup_text_at_(el, "name", &err);
    control->description = tq_timeline_track_reader_dup_text_at_(el, "description", &err);
    control->id = tq_timeline_track_reader_dup_text_at_(el, "id", &err);
    control->script = tq_timeline_track_reader_dup_text_at_(el, "script", &err);
    if (err < 0)
        return err;

    // value is either one number or an array of numbers. Any other kind was reported and yields no
    // values.
    const cJSON *value = tq_timeline_track_reader_member_(el, "value", TQ_TRACK_JSON_NUMBER | TQ_TRACK_JSON_ARRAY);
    double values[TQ_TIMELINE_TRACK_CONTROL_MAX_VALUES];
    int count = 0;
    if (cJSON_IsNumber(value)) {
        values[count++] = clamp_unit(cJSON_GetNumberValue(value));
    } else if (cJSON_IsArray(value)) {
        // Elements past TQ_TIMELINE_TRACK_CONTROL_MAX_VALUES are dropped, so the fixed values
        // array is never overrun.
        for (const cJSON *c = value->child; c && count < TQ_TIMELINE_TRACK_CONTROL_MAX_VALUES; c = c->next) {
            tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_NUMBER);
            // A non-number element is reported and then read by the reader's rule for such values,
            // so it still takes a slot.
            values[count++] = clamp_unit(tq_timeline_track_reader_number_(c));
        }
    }
    if (count > 0) {
        int rc = tq_timeline_array_append(&control->values, 0, count, values);
        if (rc < 0)
            return rc;
    }

    control->lag = tq_timeline_track_reader_number_at_(el, "lag");
    const cJSON *curve = tq_timeline_track_reader_member_(el, "curve", TQ_TRACK_JSON_TEXT);
    if (!curve) {
        control->curve = 1; // LINEAR
    } else {
        const char *name = tq_timeline_track_reader_text_(curve);
        // A curve that is present but not a text gives -1. A text is passed to
        // tq_timeline_interp_type_find_name as it stands.
        control->curve = name ? tq_timeline_interp_type_find_name(name) : -1;
    }
    control->reset = tq_timeline_track_reader_flag_at_(el, "reset") ? 1 : 0;
    control->type = control_type_of(tq_timeline_track_reader_text_at_(el, "type"));
    // Any level other than "system" or "default", including an absent one, is custom.
    const char *level = tq_timeline_track_reader_text_at_(el, "level");
    if (level && strcmp(level, "system") == 0)
        control->level = TQ_TIMELINE_TRACK_CONTROL_LEVEL_SYSTEM;
    else if (level && strcmp(level, "default") == 0)
        control->level = TQ_TIMELINE_TRACK_CONTROL_LEVEL_DEFAULT;
    else
        control->level = TQ_TIMELINE_TRACK_CONTROL_LEVEL_CUSTOM;
    return 0;
}

} // namespace

void tq_timeline_parse_controls_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *list = tq_timeline_track_reader_member_(doc, "controls", TQ_TRACK_JSON_LIST);
    if (!list) {
        TQ_TRACK_READER_WARNING("Could not parse controls: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
        return;
    }
    // Each control is fully read before it is appended. The first negative status ends the section
    // and keeps the controls appended so far.
    for (const cJSON *el = list->child; el; el = el->next) {
        tq_timeline_track_control control;
        int rc = tq_timeline_track_control_init_(&control);
        if (rc >= 0)
            rc = read_control(&control, el);
        if (rc >= 0)
            rc = tq_timeline_array_append(&model->controls, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &control);
        if (rc < 0) {
            tq_timeline_track_control_deinit_(&control, nullptr);
            TQ_TRACK_READER_WARNING("Could not parse controls: %s", tq_timeline_string_err(rc));
            return;
        }
    }
}

// ---- media ----

void tq_timeline_parse_media_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *list = tq_timeline_track_reader_member_(doc, "media", TQ_TRACK_JSON_LIST);
    if (!list) {
        TQ_TRACK_READER_WARNING("Could not parse media: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
        return;
    }
    for (const cJSON *el = list->child; el; el = el->next) {
        const cJSON *id = tq_timeline_track_reader_member_(el, "id", TQ_TRACK_JSON_TEXT);
        // An id of the wrong type ends the whole media section with a not-found status. Items
        // appended earlier stay in the model.
        if (id && !cJSON_IsString(id)) {
            TQ_TRACK_READER_WARNING("Could not parse media: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
            return;
        }
        tq_timeline_track_media_item item;
        // Zeroed so that an unrecognized type stays 0 and every field left unread is empty.
        memset(&item, 0, sizeof(item));
        // When id is nullptr (absent), nothing is copied and the id stays empty.
        tq_timeline_track_reader_copy_text_(item.id, sizeof(item.id), id);
        const char *type = tq_timeline_track_reader_text_at_(el, "type");
        if (type && strcmp(type, "sfz") == 0)
            item.type = TQ_TIMELINE_MEDIA_TYPE_SFZ;
        else if (type && strcmp(type, "audio") == 0)
            item.type = TQ_TIMELINE_MEDIA_TYPE_AUDIO;
        int err = 0;
        // A type 0 item ignores its data.
        const cJSON *data = item.type != TQ_TIMELINE_MEDIA_TYPE_UNKNOWN
                                ? tq_timeline_track_reader_member_(el, "data", TQ_TRACK_JSON_OBJECT)
                                : nullptr;
        // uri stays nullptr when data or its uri is absent, empty or not a text.
        if (data)
            item.uri = tq_timeline_track_reader_dup_text_at_(data, "uri", &err);
        if (item.type == TQ_TIMELINE_MEDIA_TYPE_AUDIO) {
            // Audio volume goes through the float conversion, where values beyond FLT_MAX become
            // infinities. The sfz volume and reverb keep the double read.
            item.volume = tq_timeline_track_reader_f32_at_(data, "volume");
        } else if (item.type == TQ_TIMELINE_MEDIA_TYPE_SFZ) {
            item.volume = tq_timeline_track_reader_number_at_(data, "volume");
            item.reverb = tq_timeline_track_reader_number_at_(data, "reverb");
        }
        // The uri's out-of-memory status is checked only here, so an item that lost its uri is
        // released, never appended.
        int rc = err < 0 ? err : tq_timeline_array_append(&model->media, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &item);
        if (rc < 0) {
            tq_timeline_track_media_item_deinit_(&item, nullptr);
            TQ_TRACK_READER_WARNING("Could not parse media: %s", tq_timeline_string_err(rc));
            return;
        }
    }
}

// ---- markers ----

void tq_timeline_parse_markers_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *list = tq_timeline_track_reader_member_(doc, "markers", TQ_TRACK_JSON_LIST);
    if (!list) {
        TQ_TRACK_READER_WARNING("Could not parse markers: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
        return;
    }
    for (const cJSON *el = list->child; el; el = el->next) {
        const cJSON *id = tq_timeline_track_reader_member_(el, "id", TQ_TRACK_JSON_TEXT);
        // As with media, an id of the wrong type ends the marker section, keeping markers already
        // appended.
        if (id && !cJSON_IsString(id)) {
            TQ_TRACK_READER_WARNING("Could not parse markers: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
            return;
        }
        tq_timeline_track_marker marker;
        memset(&marker, 0, sizeof(marker));
        tq_timeline_track_reader_copy_text_(marker.id, sizeof(marker.id), id);
        int err = 0;
        marker.name = tq_timeline_track_reader_dup_text_at_(el, "name", &err);
        const char *type = tq_timeline_track_reader_text_at_(el, "type");
        if (type && strcmp(type, "jump") == 0)
            marker.type = TQ_TIMELINE_MARKER_TYPE_JUMP;
        else if (type && strcmp(type, "script") == 0)
            marker.type = TQ_TIMELINE_MARKER_TYPE_SCRIPT;
        // Both values are read as numbers and converted to 64-bit integers.
        marker.offset = tq_timeline_track_reader_i64_at_(el, "offset");
        marker.duration = tq_timeline_track_reader_i64_at_(el, "duration");
        // Markers of an unknown type never look up data, so no wrong-type report comes from it.
        const cJSON *data = marker.type != TQ_TIMELINE_MARKER_TYPE_UNKNOWN
                                ? tq_timeline_track_reader_member_(el, "data", TQ_TRACK_JSON_OBJECT)
                                : nullptr;
        if (marker.type == TQ_TIMELINE_MARKER_TYPE_JUMP) {
            // The jump target is data.offset, separate from the marker's own offset read above.
            marker.jump_offset = tq_timeline_track_reader_i64_at_(data, "offset");
        } else if (marker.type == TQ_TIMELINE_MARKER_TYPE_SCRIPT) {
            // Absent data, or absent members in it, leave script and function empty.
            tq_timeline_track_reader_copy_text_at_(marker.script, sizeof(marker.script), data, "script");
            tq_timeline_track_reader_copy_text_at_(marker.function, sizeof(marker.function), data, "function");
        }
        // An out-of-memory on name is checked only here, after the other fields, and the marker is
        // released rather than appended.
        int rc = err < 0 ? err : tq_timeline_array_append(&model->markers, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &marker);
        if (rc < 0) {
            tq_timeline_track_marker_deinit_(&marker, nullptr);
            TQ_TRACK_READER_WARNING("Could not parse markers: %s", tq_timeline_string_err(rc));
            return;
        }
    }
}

// ---- scripts ----

namespace {

// Script faults are reported under the section's name whichever helper finds them.
#define TQ_SCRIPTS_LOG(level, fmt, ...) \
    tq_timeline_logger_##level(&TQ_DEFAULT_LOG, "tq_timeline_parse_scripts_", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// The script's type from its "type" ("lua" when there is none); -1, with a warning for a type
// that is named but unknown, when the script is skipped.
int32_t script_type(const cJSON *el, const char *name)
{
    const cJSON *type_item = tq_timeline_track_reader_member_(el, "type", TQ_TRACK_JSON_TEXT);
    const char *type_text = tq_timeline_track_reader_text_(type_item);
    // An absent type means lua. A present type that is not a text gives type_text nullptr, so it
    // returns -1 without a line here; the lookup already reported it.
    if (!type_item || (type_text && strcmp(type_text, "lua") == 0))
        return TQ_TIMELINE_SCRIPT_TYPE_LUA;
    if (type_text && strcmp(type_text, "lua_str") == 0)
        return TQ_TIMELINE_SCRIPT_TYPE_LUA_STR;
    if (type_text && strcmp(type_text, "lua_file") == 0)
        return TQ_TIMELINE_SCRIPT_TYPE_LUA_FILE;
    if (type_text && tq_timeline_track_reader_count_fault_())
        TQ_SCRIPTS_LOG(warning,
                       "Script \"%s\" has the unknown type \"%s\" (the types are \"lua\", \"lua_str\" and "
                       "\"lua_file\") and is skipped",
                       tq_timeline_track_reader_quote_(name).text, tq_timeline_track_reader_quote_(type_text).text);
    return -1;
}

// A "lua" script: its base64 text decoded into a buffer of its own. 1 with script filled, 0
// when the script is skipped, -2 when the buffer cannot be had (the scripts end there).
int decode_script(const char *name, const char *data, tq_timeline_track_script *script)
{
    const size_t len = strlen(data);
    // The first call, with no buffer, returns the decoded size; the second decodes into a buffer
    // of exactly that size. A text longer than INT32_MAX bytes counts as an overflow and is
    // skipped.
    const int count =
        len > (size_t)INT32_MAX ? TQ_TIMELINE_ERR_OVERFLOW : tq_timeline_base64_decode(nullptr, 0, data, (int)len);
    if (count < 0) {
        // Malformed base64 skips only this script.
        TQ_SCRIPTS_LOG(error, "Could not parse base64 encoded script: %s (%s)", name, tq_timeline_string_err(count));
        return 0;
    }
    // A text that decodes to nothing is an empty script: skipped like any other.
    if (count == 0)
        return 0;
    script->data = (char *)malloc((size_t)count);
    if (!script->data) {
        TQ_SCRIPTS_LOG(warning, "Could not parse scripts: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY));
        // A negative result tells the caller to stop reading scripts altogether.
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    const int decoded = tq_timeline_base64_decode(script->data, count, data, (int)len);
    if (decoded < 0) {
        TQ_SCRIPTS_LOG(error, "Could not parse base64 encoded script: %s (%s)", name, tq_timeline_string_err(decoded));
        free(script->data);
        script->data = nullptr;
        return 0;
    }
    // decoded may be less than count. A size of 0 or less is skipped by the caller, which frees
    // the buffer.
    script->size = decoded;
    return 1;
}

// A "lua_file" script: the file named read whole. 1 with script filled, 0 when it is skipped.
int read_script_file(const char *path, tq_timeline_track_script *script)
{
    void *bytes = nullptr;
    // A device or a pipe named here (/dev/zero, a FIFO) would never end or never
    // answer: only regular files are read.
    struct stat info;
    // If stat fails, the path goes to tq_timeline_read_file, whose own error is what gets logged,
    // for example for a missing file.
    const int64_t size = stat(path, &info) == 0 && !S_ISREG(info.st_mode) ? (int64_t)TQ_TIMELINE_ERR_INVALID_IO
                                                                          : tq_timeline_read_file(path, &bytes, false);
    if (size < 0) {
        TQ_SCRIPTS_LOG(error, "Could not read script file: %s (%s)", path, tq_timeline_string_err((int)size));
        return 0;
    }
    // The buffer from tq_timeline_read_file is owned by script from here.
    script->data = (char *)bytes;
    script->size = size;
    return 1;
}

} // namespace

void tq_timeline_parse_scripts_(tq_timeline_track_model *model, const cJSON *doc)
{
    // "scripts" is an object keyed by script name. If it is absent or of another kind, there are
    // no scripts, and unlike the other sections no not-found line is logged.
    const cJSON *list = tq_timeline_track_reader_member_(doc, "scripts", TQ_TRACK_JSON_OBJECT);
    for (const cJSON *el = list ? list->child : nullptr; el; el = el->next) {
        const char *name = el->string;
        if (!name)
            continue;
        const int32_t type = script_type(el, name);
        if (type < 0)
            continue;
        const char *data = tq_timeline_track_reader_text_at_(el, "data");
        if (!data) {
            // A data member of the wrong type was already reported by the lookup. This line covers
            // only an object with no data at all.
            if (cJSON_IsObject(el) && !cJSON_HasObjectItem(el, "data") && tq_timeline_track_reader_count_fault_())
                TQ_LOG_WARNING("Script \"%s\" has no \"data\" and is skipped",
                               tq_timeline_track_reader_quote_(name).text);
            continue;
        }

        tq_timeline_track_script script = {type, nullptr, 0};
        // owned says whether script.data must be freed here on a skip or a failure.
        bool owned = true;
        int got = 1;
        if (type == TQ_TIMELINE_SCRIPT_TYPE_LUA) {
            got = decode_script(name, data, &script);
        } else if (type == TQ_TIMELINE_SCRIPT_TYPE_LUA_STR) {
            // Points into the document's own text, which lives only as long as the document; that
            // is why the table copies it.
            script.data = (char *)data; // copied by the table below
            script.size = (int64_t)strlen(data);
            owned = false;
        } else {
            got = read_script_file(data, &script);
        }
        // Only decode_script returns a negative value, on out of memory, and that ends all
        // scripts.
        if (got < 0)
            return;
        if (got == 0)
            continue;
        // An empty file or an empty lua_str text is skipped. For lua_str nothing is freed, since
        // the text belongs to the document.
        if (script.size <= 0) {
            if (owned)
                free(script.data);
            continue;
        }
        // An owned buffer moves into the table as it stands; a borrowed one is copied.
        const int rc = tq_timeline_table_set(&model->scripts, owned ? TQ_TIMELINE_TABLE_FLAG_RAW_COPY : 0u, name,
                                             TQ_TIMELINE_TABLE_KEY_LEN_MAX, &script);
        // The table did not take the buffer, so an owned one is freed here. The section then
        // stops, keeping scripts already set.
        if (rc < 0) {
            if (owned)
                free(script.data);
            TQ_LOG_WARNING("Could not parse scripts: %s", tq_timeline_string_err(rc));
            return;
        }
    }
}
