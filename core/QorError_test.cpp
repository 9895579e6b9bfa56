/*
 * Checks the error texts, the security attributes, the privilege switch and the event log entry.
 * The C library's openlog, syslog and closelog are replaced by functions that record into g_log,
 * so the event log test reads back what would have gone to the system log. The translation test
 * loads a French string table for the whole process and unloads it at its end, because the other
 * tests expect the English texts.
 */
#include "QorDebug.h"
#include "QorError.h"
#include "QorLang.h"
#include "QorStrings.h"
#include "trace_testutil.h"
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>
#include <syslog.h>

// The platform's event log is the system log: this program stands in for it.
namespace {
struct LogEntry {
    std::string ident, text;
    // -1 is no syslog priority, so a missing call cannot pass for LOG_INFO.
    int priority = -1, entries = 0;
} g_log;
} // namespace
extern "C" void openlog(const char* ident, int, int) {
    g_log.ident = ident ? ident : "";
}
// Expands the format as the real function does, so a message handed over as the format itself
// would have its percent signs altered.
extern "C" void syslog(int priority, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_log.priority = priority;
    g_log.text = text;
    ++g_log.entries;
}
extern "C" void closelog() {}

namespace {

TEST(FormatMessage, OwnAndPlatformCodes) {
    struct Case {
        LONG code;
        const char16_t* text;
    } cases[] = {
        {(LONG)ERR_BAD_VOL, u"Error code=0xe0000008(Invalid volume file)"},
        {(LONG)ERR_TASK_COPY, u"Error code=0xe0000020(Copy schedule task data structure failed)"},
        {(LONG)0xE0000012, u"Error code=0xe0000012(Invalid Index)"},
        {2, u"Error code=0x00000002(The system cannot find the file specified.)"},
        {0, u"Error code=0x00000000(The operation completed successfully.)"},
        {2102, u"Error code=0x00000836"}, // no network message table here
        {(LONG)0xE1234567, u"Error code=0xe1234567"},
    };
    // 0xE0000012 lies in the gap of the own codes; 0xE1234567 lies above their range, so the
    // system is asked and has no text for it.
    for (const Case& c : cases) EXPECT_EQ(QorFormatMessage(c.code).str(), c.text) << c.code;
    SetLastError(5);
    EXPECT_EQ(QorFormatMessage((LONG)0xFFFFFFFF), QorFormatMessage(5));
}

TEST(FormatMessage, OwnCodesAreTranslated) {
    testkit::VirtualPC pc;
    std::string app = pc.root() + "/app";
    mkdir(app.c_str(), 0755);
    mkdir((app + "/lang").c_str(), 0755);
    pc.add_drive_folder('P', app);
    pc.install();
    std::u16string xml = u"\xFEFF<QorPub.dll><STR_ERRORCODE>Code d'erreur</STR_ERRORCODE>"
                         u"<STR_ERR_BAD_VOL>Fichier de volume non valide</STR_ERR_BAD_VOL></QorPub.dll>\r\n";
    // The file is UTF-16 with a leading byte order mark, hence two bytes for each unit.
    std::string bytes((const char*)xml.data(), xml.size() * 2);
    testkit::write_file(app + "/lang/lang.fr-fr.xml", bytes);
    testkit::write_file(app + "/Settings.ini", "[Settings]\r\nLanguage=fr-fr\r\n");
    QorLangReset(u"P:\\");
    // Drops a table that is already loaded, so that the next call reads the French file.
    QorUninitializeLang(QorPubStringTable());
    EXPECT_TRUE(QorInitializeLang(QorPubStringTable(), u"QorPub.dll"));
    EXPECT_EQ(QorFormatMessage((LONG)ERR_BAD_VOL).str(),
              u"Code d'erreur=0xe0000008(Fichier de volume non valide)");
    // The XML has no entry for this code: the built-in English text stays, behind the translated
    // prefix.
    EXPECT_EQ(QorFormatMessage((LONG)ERR_NOT_VOL).str(), u"Code d'erreur=0xe0000009(Isn't the volume file)");
    QorUninitializeLang(QorPubStringTable());
}

TEST(Security, AttributesAndPrivileges) {
    SECURITY_ATTRIBUTES* sa = QorGetSecurityAttributes();
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->bInheritHandle, FALSE);
    EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
    // Creating a real mutex shows that the descriptor is accepted, not just filled in.
    HANDLE m = CreateMutexW(sa, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    CloseHandle(m);

    // Held or not, enabling a known privilege succeeds.
    EXPECT_TRUE(QorEnablePrivilege(u"SeShutdownPrivilege", TRUE));
    EXPECT_TRUE(QorEnablePrivilege(u"SeShutdownPrivilege", FALSE));
    // 0x24 leaves out time and thread, so the line starts with fixed text and can be compared from
    // position 0. The error number is left open.
    testtrace::TraceFolder trace("Out=0x24\r\n");
    EXPECT_FALSE(QorEnablePrivilege(u"SeNoSuchPrivilege", TRUE));
    EXPECT_EQ(trace.text().rfind(
                  "Error QorEnablePrivilege() Lookup failed, pPrivilege=SeNoSuchPrivilege Error code=0x", 0),
              0u)
        << trace.text();
}

TEST(EventLog, OneInformationEntryUnderTheSourceQorEvent) {
    g_log = {};
    // The doubled percent sign becomes a single one in the formatting and must reach the log
    // unchanged.
    QorLogEvent(u"test entry %d from %s, 100%%", 42, u"QorError_test");
    EXPECT_EQ(g_log.ident, "QorEvent");
    EXPECT_EQ(g_log.priority, LOG_INFO);
    EXPECT_EQ(g_log.text, "test entry 42 from QorError_test, 100%");
    EXPECT_EQ(g_log.entries, 1);
}

} // namespace
