// Track document reader: the checks that need the whole document. A performer that names a
// sequence, media item or script the document does not have, or a channel plugin that
// plays a media item it does not have, loses that part without any other sign; a performer
// listed after a stinger performer starts stopped. Each is told in one line naming it.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/table.h"
#include "foundation/text.h"
#include "model/track_reader_internal.h"

#define REFS_WARNING(fmt, ...)                                                          \
    do {                                                                                \
        if (tq_timeline_track_reader_count_fault_())                                    \
            tq_timeline_logger_warning(&TQ_DEFAULT_LOG, TQ_TRACK_READER_FUNC, __LINE__, \
                                       fmt __VA_OPT__(, ) __VA_ARGS__);                 \
    } while (0)

namespace {

// The ids of one model list, sorted, so that every reference is found by a binary search
// whatever the document's size.
struct id_set {
    const char **ids = nullptr;
    int count = 0;
    bool scan = false; // no memory for the sorted copy: look ids up one by one

    const tq_timeline_array *list = nullptr;
    size_t field = 0;

    id_set(const tq_timeline_array *arr, size_t field_offset) : list(arr), field(field_offset)
    {
        count = tq_timeline_array_get_length(arr);
        if (count <= 0)
            return;
        ids = (const char **)malloc((size_t)count * sizeof(const char *));
        if (!ids) {
            scan = true;
            return;
        }
        for (int i = 0; i < count; i++)
            ids[i] = id_at(i);
        std::sort(ids, ids + count, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    }
    ~id_set() { free(ids); }
    id_set(const id_set &) = delete;
    id_set &operator=(const id_set &) = delete;

    const char *id_at(int i) const { return (const char *)tq_timeline_array_get_ptr(list, i) + field; }

    bool has(const char *id) const
    {
        if (scan) {
            for (int i = 0; i < count; i++)
                if (strcmp(id_at(i), id) == 0)
                    return true;
            return false;
        }
        return count > 0 &&
               std::binary_search(ids, ids + count, id, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    }
};

// A reference as its target's id field holds it: cut to 36 bytes when the lookup that plays
// it compares only those (sequences), whole otherwise (a longer one then matches nothing).
bool names_known_id(const id_set &ids, const char *ref, bool cut)
{
    char id[TQ_TIMELINE_TRACK_ID_SIZE];
    const size_t n = strnlen(ref, sizeof id);
    if (n == sizeof id && !cut)
        return false;
    tq_timeline_string_copy(id, ref, sizeof id);
    return ids.has(id);
}

const char *text_at(const tq_timeline_array *list, int i)
{
    return *(const char *const *)tq_timeline_array_get_ptr(list, i);
}

// Every entry of refs that ids does not hold, told with what the entries name ("sequence").
void check_ids(const tq_timeline_track_performer *p, const tq_timeline_array *refs, const id_set &ids, bool cut,
               const char *what)
{
    const int n = tq_timeline_array_get_length(refs);
    for (int k = 0; k < n; k++) {
        const char *ref = text_at(refs, k);
        if (ref && !names_known_id(ids, ref, cut))
            REFS_WARNING("%s names the %s \"%s\", which the document does not have",
                         tq_timeline_track_reader_performer_label_(p).text, what,
                         tq_timeline_track_reader_quote_(ref).text);
    }
}

void check_performer(const tq_timeline_track_model *model, const tq_timeline_track_performer *p,
                     const id_set &sequences, const id_set &media)
{
    check_ids(p, &p->sequences, sequences, true, "sequence");
    check_ids(p, &p->media, media, false, "media item");
    if (p->script[0] && !tq_timeline_table_find_entry(&model->scripts, p->script, TQ_TIMELINE_TABLE_KEY_LEN_MAX,
                                                      nullptr, nullptr, nullptr))
        REFS_WARNING("%s names the script \"%s\", which the document does not have (or could not read)",
                     tq_timeline_track_reader_performer_label_(p).text,
                     tq_timeline_track_reader_quote_(p->script).text);
}

void check_plugins(const tq_timeline_array *channels, const id_set &media)
{
    const int n = tq_timeline_array_get_length(channels);
    for (int c = 0; c < n; c++) {
        const auto *channel = (const tq_timeline_track_audio_channel *)tq_timeline_array_get_ptr(channels, c);
        const int num_plugins = tq_timeline_array_get_length(&channel->plugins);
        for (int k = 0; k < num_plugins; k++) {
            const auto *plugin =
                (const tq_timeline_track_audio_channel_plugin *)tq_timeline_array_get_ptr(&channel->plugins, k);
            if (plugin->id[0] && !media.has(plugin->id))
                REFS_WARNING(
                    "Channel \"%s\": plugin \"%s\" plays the media item \"%s\", which the document does not "
                    "have",
                    tq_timeline_track_reader_quote_(channel->id).text,
                    tq_timeline_track_reader_quote_(plugin->name).text,
                    tq_timeline_track_reader_quote_(plugin->id).text);
        }
    }
}

} // namespace

void tq_timeline_check_references_(const tq_timeline_track_model *model)
{
    const id_set sequences(&model->sequences, offsetof(tq_timeline_track_sequence, id));
    const id_set media(&model->media, offsetof(tq_timeline_track_media_item, id));
    const tq_timeline_track_performer *first_stinger = nullptr;
    const int n = tq_timeline_array_get_length(&model->performers);
    for (int i = 0; i < n; i++) {
        const auto *p = (const tq_timeline_track_performer *)tq_timeline_array_get_ptr(&model->performers, i);
        check_performer(model, p, sequences, media);
        if (p->type == TQ_TIMELINE_PERFORMER_TYPE_STINGER) {
            if (!first_stinger)
                first_stinger = p;
        } else if (first_stinger) {
            // Every lane from the first stinger performer's on starts stopped.
            REFS_WARNING(
                "%s is listed after the stinger %s, so it starts stopped and stays silent; list stinger "
                "performers after all others",
                tq_timeline_track_reader_performer_label_(p).text,
                tq_timeline_track_reader_performer_label_(first_stinger).text);
        }
    }
    check_plugins(&model->channels, media);
    check_plugins(&model->aux_channels, media);
}
