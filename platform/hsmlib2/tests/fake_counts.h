// What the fake module saw since it was loaded, as hsmlib2_fake_counters()
// returns it: one type for the module and the test, so that the test calls
// the function through a pointer of the function's own type.
#ifndef HSMLIB2_FAKE_COUNTS_H
#define HSMLIB2_FAKE_COUNTS_H

extern "C" {

struct hsmlib2_fake_counts {
    unsigned long logins;
    unsigned long sessionsOpened;
    unsigned long mostSigningAtOnce;
    unsigned long initializations;
};

}

#endif
