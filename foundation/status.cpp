#include "foundation/status.h"

const char *tq_timeline_string_err(int code)
{
    switch (code) {
    case TQ_TIMELINE_ERR_GENERIC: return "Generic";
    case TQ_TIMELINE_ERR_OUT_OF_MEMORY: return "Out of memory";
    case TQ_TIMELINE_ERR_NOT_FOUND: return "Not found";
    case TQ_TIMELINE_ERR_OVERFLOW: return "Overflow";
    case TQ_TIMELINE_ERR_DUPLICATE: return "Duplicate";
    case TQ_TIMELINE_ERR_BUSY: return "Busy";
    case TQ_TIMELINE_ERR_UNSUPPORTED: return "Unsupported";
    case TQ_TIMELINE_ERR_FULL: return "Queue or heap is full";
    case TQ_TIMELINE_ERR_UNDERFLOW: return "Underflow";
    case TQ_TIMELINE_ERR_INVALID_VALUE: return "Invalid value";
    case TQ_TIMELINE_ERR_VALUE_TYPE: return "Value type";
    case TQ_TIMELINE_ERR_CONVERSION: return "Conversion";
    case TQ_TIMELINE_ERR_INVALID_ID: return "Invalid ID";
    case TQ_TIMELINE_ERR_INVALID_IO: return "Invalid IO";
    case TQ_TIMELINE_ERR_SERIALIZER: return "Serializer";
    case TQ_TIMELINE_ERR_OSC_SIZE: return "Invalid OSC size";
    case TQ_TIMELINE_ERR_OSC_TYPE: return "Invalid OSC type";
    case TQ_TIMELINE_ERR_OSC_TYPETAG: return "Invalid OSC typetag";
    case TQ_TIMELINE_ERR_OSC_ADDRESS: return "Invalid OSC address";
    case TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW: return "OSC value overflow";
    case TQ_TIMELINE_ERR_OSC_UNHANDLED: return "Unhandled OSC";
    case TQ_TIMELINE_ERR_OSC_VALUES: return "Invalid OSC values";
    case TQ_TIMELINE_ERR_SCRIPT: return "Script error";
    case TQ_TIMELINE_ERR_BUG: return "BUG!";
    default: return "Unknown";
    }
}
