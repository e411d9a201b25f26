// orvan-trace: prints the driver's events captured by orvan-sim --trace-file,
// each as the line orvan-sim --trace shows, through the message-format table.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/trace_file.h"
#include "version.h"

using namespace orvan::host;

// Returns 0 after a complete capture or --version, 1 when the capture turns out malformed and 2
// for wrong arguments or an unreadable file. Events ahead of a malformed record have already been
// printed by then.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("orvan-trace %s\n", ORVAN_VERSION);
        return 0;
    }
    // A leading dash is taken for an option, so a file named -x has to be given as ./-x.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: orvan-trace FILE\n"
                     "  Prints each event of a capture written by orvan-sim --trace-file FILE.\n");
        return 2;
    }
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(argv[1], &bytes, &error)) {
        std::fprintf(stderr, "orvan-trace: cannot read %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    TraceFileReader reader(std::move(bytes));
    CapturedEvent event;
    // Only End and Malformed leave this loop, both by returning.
    for (;;) {
        switch (reader.Next(&event, &error)) {
        case TraceFileStep::Event: std::printf("%s\n", DecodeEvent(event).c_str()); break;
        case TraceFileStep::End: return 0;
        case TraceFileStep::Malformed: std::fprintf(stderr, "orvan-trace: %s: %s\n", argv[1], error.c_str()); return 1;
        }
    }
}
