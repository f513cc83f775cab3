// The signing service's status words, their messages and the console line.
#include "backends/service_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One expected pairing. The message is matched character for character, so a change of wording,
// case or punctuation in the service's texts has to be made here as well.
struct Row {
    std::uint32_t status;
    const char* message;
};

// The fallback rows sit next to the named ones to catch a lookup by range or by decimal counting.
// The named words go from 0x00010009 straight to 0x00010010, so 0x0001000A, 0x0001000B and
// 0x0001000F fall in the gap and must get the general text, as must 0x00010011 just past the end.
// A word that gains its own message has to leave the fallback rows.
const Row kRows[] = {
    {0x00000000u, "OK"},
    {0x00010001u, "Signing failed"},
    {0x00010002u, "Signing failed as a result of invalid input"},
    {0x00010003u, "Allocated buffer for signed content is too small"},
    {0x00010004u, "Signing service can't link SPID + KeyID combination to valid signing key"},
    {0x00010005u, "Signing failed as a result of invalid SPID"},
    {0x00010006u, "Cannot read client configuration file"},
    {0x00010007u, "Invalid client configuration file"},
    {0x00010008u, "Component count in VRL size field is invalid/not supported"},
    {0x00010009u, "Input data doesn't conform to access control list definition"},
    {0x00010010u, "The sum of SW component lengths is not equal to the length of the payload"},
    {0x00020001u, "Client is not authorized to sign data"},
    {0x00020002u, "Client certificate contains an invalid WWID"},
    {0x00020003u, "Client certificate is not valid"},
    {0x00040001u, "Signing request was denied in screening"},
    {0x00050001u, "Public key fetch failed as a result of invalid input"},
    {0x00050002u, "SPID + KeyID combination is unknown"},
    {0x00050003u, "SPID + KeyID combination is known, but key is not present in HSM"},
    {0xFFFF0001u, "Signing service has not been properly initialized"},
    {0xFFFF0002u, "The requested functionality has not been yet implemented"},
    {0xFFFF0003u, "Internal error in signing service"},
    // Words without an entry of their own.
    {0x0001000Au, "General signing error"},
    {0x0001000Bu, "General signing error"},
    {0x0001000Fu, "General signing error"},
    {0x00010011u, "General signing error"},
    {0x00010000u, "General signing error"},
    {0x00020004u, "General signing error"},
    {0x00030001u, "General signing error"},
    {0x00050004u, "General signing error"},
    {0xFFFF0000u, "General signing error"},
    {0xFFFF0004u, "General signing error"},
    {0x11111111u, "General signing error"},
    {0xFFFFFFFFu, "General signing error"},
    {0x00000001u, "General signing error"},
};

TEST(ServiceStatusText, EveryWordHasItsMessage) {
    for (const Row& row : kRows) {
        // The trace names the status in hex, since a failed text comparison alone would not tell
        // which of the many general-error rows it came from.
        SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << row.status);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(quv::serviceStatusText(row.status), row.message);
    }
}

// The whole captured output is compared, so a missing newline, a second line or a different prefix
// fails the test.
TEST(ServiceStatusText, ReportIsOneFlushedLine) {
    testing::internal::CaptureStdout();
    quv::reportServiceStatus(0x00010004u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERROR]Signing server says: Signing service can't link SPID + KeyID combination "
              "to valid signing key\n");
}

}  // namespace
