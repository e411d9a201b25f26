// What a test peer may do that a sound side never does, for the proxy's
// and the tests' hostile behaviours. Synchronous, on the caller's thread,
// whole under the channel's write lock like any other unit.
#pragma once

#include <cstdint>

#include "pipe_channel.h"

namespace orvan {

// A frame whose head announces announced body bytes but which carries only
// the first carried bytes of body, then a flush. The stream is broken from
// here on: the peer waits for the rest.
void PipeChannelWriteCutFrame(PipeChannel* channel, const void* body, std::uint32_t announced, std::uint32_t carried);

// count pings written at once, in chunks, each flushed: a flood that does not
// wait for the writer thread.
void PipeChannelWritePings(PipeChannel* channel, std::uint64_t count);

}  // namespace orvan
