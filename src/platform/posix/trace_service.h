/* The tracing service a POSIX host program offers the driver in its process.
 * The program exports ORVAN_TRACE_SERVICE_SYMBOL (it is built with exported
 * symbols); the driver looks it up with dlsym(RTLD_DEFAULT) when it
 * registers. The calls mirror their classic ETW namesakes: same arguments,
 * same Win32 error codes. */
#pragma once

#include <stdint.h>

#define ORVAN_TRACE_SERVICE_SYMBOL "orvan_trace_service_v1"

extern "C" {

typedef uint32_t (*OrvanTraceControlProc)(uint32_t requestCode, void* context, uint32_t* bufferSize, void* buffer);

struct OrvanTraceService {
    uint32_t Size; /* sizeof(OrvanTraceService) of the service's build */
    /* registrations: count entries of {const GUID*, void* handle}. The
     * service may call back with WMI_ENABLE_EVENTS before it returns. */
    uint32_t (*RegisterTraceGuids)(OrvanTraceControlProc callback, void* context, const void* controlGuid,
                                   uint32_t count, void* registrations, uint64_t* registrationHandle);
    /* After it returns the callback is not called again. */
    uint32_t (*UnregisterTraceGuids)(uint64_t registrationHandle);
    /* record: an EVENT_TRACE_HEADER and its MOF fields, readable during the call. */
    uint32_t (*TraceEvent)(uint64_t logger, const void* record);
};

typedef const struct OrvanTraceService* (*OrvanTraceServiceProc)(void);
}
