// The daemon's counts since it was first started. They go on across a
// restart in place, by their names in the handover record: a count added
// here, with its row below, is handed over with the others.
#pragma once

struct daemon_counts {
    // Sessions that ended and were logged.
    unsigned long served = 0;
    // Connections closed without a session.
    unsigned long dropped = 0;
};

struct count_field {
    const char* name;
    unsigned long daemon_counts::*field;
};

inline constexpr count_field count_fields[] = {
    {"served", &daemon_counts::served},
    {"dropped", &daemon_counts::dropped},
};
