// What the track's timeline context reaches outside the timeline through its hooks: the
// track as the "t" target of "/param", its tempo list and pre-roll for an audio lane's seek,
// and the two handler rows that leave the timeline, "/audio/channel/param" (a parameter of
// a channel of the track's audio graph) and "/lua" (a function of one of the track's scripts).
#include <cstring>

#include "engine/track.h"
#include "engine/track_internal.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/registry.h"

namespace {

tq_timeline_track *track_of_server(tq_timeline_osc_server *server)
{
    return static_cast<tq_timeline_context *>(server->user)->track;
}

int get_transport(void *user, const tq_timeline_array **tempo_map, int64_t *pre_roll)
{
    const tq_timeline_track *track = static_cast<const tq_timeline_track *>(user);
    if (!track || !track->model)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    *tempo_map = &track->model->tempi;
    *pre_roll = track->pre_roll;
    return 0;
}

tq_timeline_component *get_track_component(void *user)
{
    return user ? &static_cast<tq_timeline_track *>(user)->component : nullptr;
}

bool is_integer_letter(char l)
{
    return l == 'i' || l == 'h';
}

int64_t integer_of(char l, const tq_timeline_osc_value &v)
{
    return l == 'i' ? (int64_t)v.i : v.h;
}

double float_of(char l, const tq_timeline_osc_value &v)
{
    return l == 'f' ? (double)v.f : v.d;
}

// Values of any letter are converted by value to the parameter's type (a float for an int
// or bool parameter goes through the saturating conversion), never read as another type's
// bits; a string or trigger parameter cannot be set through this row.
int audio_channel_param_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *, int,
                                 const char *letters, int num_values, const tq_timeline_osc_value *v,
                                 tq_timeline_event *)
{
    tq_timeline_track *track = track_of_server(server);
    if (!track || num_values < 3)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tq_audio_channel *channel = tq_audio_context_get_channel(&track->audio_context, v[0].i);
    if (!channel)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tq_timeline_component *c = &channel->unit.component;
    const int p = tq_timeline_component_find_param(c, v[1].s.data, v[1].s.len);
    if (p < 0)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const char l = letters[2];
    switch (tq_timeline_component_get_param_type(c, p)) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL:
        tq_timeline_component_set_param_bool(
            c, p, is_integer_letter(l) ? (integer_of(l, v[2]) & 0xff) != 0 : float_of(l, v[2]) != 0.0);
        return 0;
    case TQ_TIMELINE_PARAM_TYPE_INT:
        tq_timeline_component_set_param_int(
            c, p, is_integer_letter(l) ? integer_of(l, v[2]) : tq_timeline_double_to_i64(float_of(l, v[2])));
        return 0;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT:
        tq_timeline_component_set_param_float(c, p,
                                              is_integer_letter(l) ? (double)integer_of(l, v[2]) : float_of(l, v[2]));
        return 0;
    case TQ_TIMELINE_PARAM_TYPE_STRING:
    case TQ_TIMELINE_PARAM_TYPE_TRIG:
    default: return TQ_TIMELINE_ERR_OSC_TYPE;
    }
}

int lua_scripting_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *, int,
                           const char *, int num_values, const tq_timeline_osc_value *v, tq_timeline_event *event)
{
    tq_timeline_track *track = track_of_server(server);
    if (!track || num_values < 2)
        return 0;
    const int id = tq_timeline_strtable_get(&track->script_names, v[0].s.data, v[0].s.len);
    if (id < 0 || !track->engine) {
        tq_timeline_logger_warning(&TQ_DEFAULT_LOG, __func__, __LINE__, "Invalid script uuid: %.*s", (int)v[0].s.len,
                                   v[0].s.data ? v[0].s.data : "");
        return 0;
    }
    // The function name is a view into the message: copy it out to have its terminator.
    char function[TQ_TIMELINE_TRACK_MARKER_FUNCTION_SIZE * 8];
    snprintf(function, sizeof function, "%.*s", (int)v[1].s.len, v[1].s.data ? v[1].s.data : "");
    tq_timeline_osc_value args[4] = {};
    args[0].i = track->id;
    args[1].i = event ? event->lane_index : -1;
    args[2].i = tq_timeline_context_get_num_lanes(track->context);
    args[3].h = event ? event->offset : 0;
    tq_timeline_scripting *scripting = &track->engine->scripting;
    const int r = tq_timeline_scripting_call_function(scripting, id, function, "iiih", 4, args, 0, nullptr);
    if (r < 0)
        tq_timeline_scripting_log_call_error(scripting, id, function, r);
    return 0;
}

} // namespace

void tq_timeline_track_connect_hooks_(tq_timeline_track *track)
{
    tq_timeline_context_hooks *hooks = &track->context->hooks;
    hooks->user = track;
    hooks->get_transport = get_transport;
    hooks->get_track_component = get_track_component;
    hooks->audio_channel_param = audio_channel_param_handler_;
    hooks->lua_scripting = lua_scripting_handler_;
}
