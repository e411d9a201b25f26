// The test behaviours' triplet filter. Reading them from the environment is
// the test build's alone (behaviour_env.cpp).
#include "behaviour.h"

#include "protocol/twain_data.h"

namespace orvan::refproxy {

bool TripletFilter::Matches(const std::uint8_t* request) const {
    // With any set, the request's bytes are not read at all.
    return any || (PayloadDG(request) == dg && PayloadDAT(request) == dat && PayloadMSG(request) == msg);
}

}  // namespace orvan::refproxy
