// Status codes shared by every module: zero or more is success, a negative value one of these.
#ifndef TQ_FOUNDATION_STATUS_H
#define TQ_FOUNDATION_STATUS_H

enum tq_timeline_status {
    TQ_TIMELINE_ERR_GENERIC = -1,
    TQ_TIMELINE_ERR_OUT_OF_MEMORY = -2,
    TQ_TIMELINE_ERR_NOT_FOUND = -3,
    TQ_TIMELINE_ERR_OVERFLOW = -4,
    TQ_TIMELINE_ERR_DUPLICATE = -5,
    TQ_TIMELINE_ERR_BUSY = -6,
    TQ_TIMELINE_ERR_UNSUPPORTED = -7,
    TQ_TIMELINE_ERR_FULL = -8,
    TQ_TIMELINE_ERR_NOT_ENABLED = -9,
    TQ_TIMELINE_ERR_UNDERFLOW = -10,
    TQ_TIMELINE_ERR_INVALID_VALUE = -20,
    TQ_TIMELINE_ERR_VALUE_TYPE = -21,
    TQ_TIMELINE_ERR_CONVERSION = -22,
    TQ_TIMELINE_ERR_INVALID_ID = -30,
    TQ_TIMELINE_ERR_INVALID_IO = -31,
    TQ_TIMELINE_ERR_SERIALIZER = -40,
    TQ_TIMELINE_ERR_OSC_SIZE = -50,
    TQ_TIMELINE_ERR_OSC_TYPE = -51,
    TQ_TIMELINE_ERR_OSC_TYPETAG = -52,
    TQ_TIMELINE_ERR_OSC_ADDRESS = -53,
    TQ_TIMELINE_ERR_OSC_VALUE_OVERFLOW = -54,
    TQ_TIMELINE_ERR_OSC_UNHANDLED = -55,
    TQ_TIMELINE_ERR_OSC_VALUES = -56,
    TQ_TIMELINE_ERR_SCRIPT = -60,
    TQ_TIMELINE_ERR_BUG = -666,
};

// The fixed message of a status code; "Unknown" for any value without one. Never nullptr.
const char *tq_timeline_string_err(int code);

#endif
