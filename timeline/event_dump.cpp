#include "timeline/event_dump.h"

#include "timeline/logic.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

namespace {

constexpr int OSC_TEXT_SIZE = 8192;

void blanks(FILE *f, int indent)
{
    if (indent > 0)
        fprintf(f, "%*c", indent, ' ');
}

} // namespace

void tq_timeline_event_debug_dump(const tq_timeline_event *event, FILE *stream, int indent)
{
    FILE *f = stream ? stream : stdout;
    if (event == nullptr) {
        fprintf(f, "<event(%p)/>\n", (const void *)nullptr);
        return;
    }
    blanks(f, indent);
    fprintf(f,
            "<event(%p) type=%s offset=%lld prio=%d duration=%lld refcounted=%p lane_index=%d sink_index=%d "
            "is_theme=%d>\n",
            (const void *)event, tq_timeline_event_type_get_name(event->type), (long long)event->offset,
            event->priority, (long long)event->duration, (const void *)event->payload, event->lane_index,
            event->sink_index, event->is_theme);
    if (event->payload != nullptr) {
        if (event->type == TQ_TIMELINE_EVENT_TYPE_LOGIC) {
            tq_timeline_logic_debug_dump(reinterpret_cast<const tq_timeline_logic *>(event->payload), f, indent + 2);
        } else if (event->type == TQ_TIMELINE_EVENT_TYPE_OSC) {
            const tq_timeline_osc_data *data = reinterpret_cast<const tq_timeline_osc_data *>(event->payload);
            char text[OSC_TEXT_SIZE];
            text[0] = '\0';
            tq_timeline_osc_to_str(data->bytes, data->size, text, sizeof text);
            blanks(f, indent + 2);
            fprintf(f, "%s\n", text);
        }
    }
    blanks(f, indent);
    fprintf(f, "</event>\n");
}

void tq_timeline_event_sequence_debug_dump(const tq_timeline_event_sequence *seq, FILE *stream, int indent)
{
    FILE *f = stream ? stream : stdout;
    if (seq == nullptr) {
        fprintf(f, "NULL\n");
        return;
    }
    blanks(f, indent);
    const bool empty = seq->num_events <= 0;
    fprintf(f, "<sequence(%p) num_events=%d%s>\n", (const void *)seq, seq->num_events, empty ? "/" : "");
    if (empty)
        return;
    for (int k = 0; k < seq->num_events; ++k)
        tq_timeline_event_debug_dump(&seq->events[k], f, indent + 2);
    blanks(f, indent);
    fprintf(f, "</sequence>\n");
}
