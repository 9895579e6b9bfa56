/*
 * Checks how a backup stream is cut into volumes and put together again, with real files in a
 * temporary folder. The usual path is to fill in the headers, write random bytes through one
 * CVolFile, end with AddBackupHdr, and read back through a second one with OpenArchive, Seek and
 * Read. Other tests remove, rename, swap or damage volumes and check the error and the questions
 * put to the owner. The numbers rest on volumes of 1,024 bytes: 26 of header and 998 of payload,
 * with 88 bytes of backup header ending the last volume.
 */
#include "arc_testutil.h"
#include "QorError.h"
#include "VolFile.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace arctest;
namespace fs = std::filesystem;

namespace {

// Must not be 0, since OpenVolume compares backup times when the known one is nonzero.
constexpr UINT64 kTime = 133515648000000000ull;

class VolFileTest : public ::testing::Test {
protected:
    // A new backup of base name base from volume first on.
    void Start(CVolFile& v, const WCHAR* base, int first, UINT64 volumeSize = 1024, UINT64 time = kTime) {
        // These fields must be set before the first write, because CreateVolume writes m_volHdr
        // into each new file.
        v.SetArchive(m_folder, base);
        v.SetFirstVolume(first);
        v.GetBakHdr().volumeSize = volumeSize;
        VolHdr& h = v.GetVolHdr();
        h.backupTime = time;
        h.backupType = FILEBAK_BASELINE;
        h.compressLevel = 1;
    }
    // Directory fields that make the backup header valid (a one-byte raw directory at offset dirOffset).
    static void FakeDirectory(CVolFile& v, UINT64 dirOffset = 0) {
        BakHdr& b = v.GetBakHdr();
        b.dirOffset = dirOffset;
        b.dirSize = 1;
        b.topCount = 1;
        b.topSize = 59;
    }
    // Writes a backup holding data, returns the main volume.
    int WriteBackup(const WCHAR* base, int first, const std::string& data, UINT64 volumeSize = 1024,
                    UINT64 time = kTime) {
        CVolFile v;
        Start(v, base, first, volumeSize, time);
        EXPECT_TRUE(v.Write(data.data(), (DWORD)data.size()));
        FakeDirectory(v);
        EXPECT_TRUE(v.AddBackupHdr());
        // While writing, the current number is that of the next volume to create, so the main
        // volume is one below it.
        return v.GetCurrentVolume() - 1;
    }
    UINT64 Size(const std::string& name) { return fs::file_size(m_dir.file(name)); }
    std::string ReadStream(CVolFile& v, UINT64 offset, DWORD n) {
        std::string s(n, '\0');
        EXPECT_TRUE(v.Seek(offset));
        EXPECT_TRUE(v.Read(s.data(), n));
        return s;
    }

    testkit::TempDir m_dir;
    // In Windows form with a trailing backslash. Tests that loop over cases point it at a new
    // folder each time, so volumes of one case cannot be met by the next.
    CString m_folder = win(m_dir.path()) + u"\\";
};

TEST_F(VolFileTest, StreamOf2084BytesTakesThreeVolumesOf1024) {
    // 1,996 bytes of data are twice 998, so both volumes are exactly full and the header gets a
    // third one of 26 + 88 = 114 bytes.
    std::string data = random_bytes(2084 - 88);
    int main = WriteBackup(u"docs", 0, data);
    EXPECT_EQ(main, 2);
    EXPECT_EQ(Size("docs0.vyx"), 1024u);
    EXPECT_EQ(Size("docs1.vyx"), 1024u);
    EXPECT_EQ(Size("docs2.vyx"), 26u + 88u);
    EXPECT_FALSE(fs::exists(m_dir.file("docs3.vyx")));

    CVolFile r;
    BOOL hdr = TRUE;
    EXPECT_EQ(r.OpenArchive(m_folder, u"docs2", hdr), 2);
    ASSERT_TRUE(hdr);
    EXPECT_EQ(V(r.GetBakHdr().streamSize), 2084u);
    EXPECT_EQ(V(r.GetBakHdr().volumeSize), 1024u);
    EXPECT_EQ(r.GetFirstVolume(), 0);
    EXPECT_EQ(r.GetBaseName().str(), u"docs");
    EXPECT_EQ(ReadStream(r, 0, (DWORD)data.size()), data);
    // Offset mapping: 998 bytes of payload per volume.
    EXPECT_EQ(ReadStream(r, 990, 20), data.substr(990, 20));
    EXPECT_EQ(r.GetCurrentVolume(), 1);
    // 990 + 20 = 1,010, which is 12 bytes past the first 998, so the read ends in volume 1 at 26 +
    // 12 = 38.
    EXPECT_EQ(r.GetPosition(), 26u + 12u);
    // These five bytes end exactly at the end of volume 1, so the read passes because volume 2
    // exists, even though that holds just the backup header.
    EXPECT_EQ(ReadStream(r, 1996 - 5, 5), data.substr(1991, 5));
}

TEST_F(VolFileTest, TailGapBeforeTheBackupHeader) {
    struct Case {
        UINT64 left; // bytes left in the first volume before the header
        UINT64 firstSize;
        UINT64 lastSize; // 0: no second volume
        UINT64 stream;
    };
    // With 89 bytes left the header fits with one to spare, so the file ends at 1,023 bytes and is
    // not padded to full size.
    const Case cases[] = {
        {87, 1024, 26 + 88, 998 + 88}, // zero tail of 87 bytes, header in a volume of its own
        {0, 1024, 26 + 88, 998 + 88},  // volume exactly full: no tail
        {88, 1024, 0, 910 + 88},       // header fits exactly
        {89, 1023, 0, 909 + 88},       {1, 1024, 26 + 88, 998 + 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        testkit::TempDir d;
        m_folder = win(d.path()) + u"\\";
        // left bytes stay free in the first volume. For 87 the data is 911 bytes, and the stream
        // counts 911 + 87 of gap + 88 = 1,086.
        std::string data = random_bytes(998 - c.left, (uint32_t)c.left);
        CVolFile v;
        Start(v, u"t", 0);
        ASSERT_TRUE(v.Write(data.data(), (DWORD)data.size()));
        FakeDirectory(v);
        ASSERT_TRUE(v.AddBackupHdr());
        EXPECT_EQ(fs::file_size(d.file("t0.vyx")), c.firstSize);
        EXPECT_EQ(fs::exists(d.file("t1.vyx")), c.lastSize != 0);
        if (c.lastSize) {
            EXPECT_EQ(fs::file_size(d.file("t1.vyx")), c.lastSize);
        }
        EXPECT_EQ(V(v.GetBakHdr().streamSize), c.stream);

        std::string first = testkit::read_file(d.file("t0.vyx"));
        if (c.left > 0 && c.left < 88) {
            EXPECT_EQ(first.substr(26 + data.size()), std::string(c.left, '\0'));
        }
        // The header is the last 88 bytes of the main volume and opens as such.
        int main = c.lastSize ? 1 : 0;
        CVolFile r;
        BOOL hdr = TRUE;
        EXPECT_EQ(r.OpenArchive(m_folder, main ? u"t1" : u"t0", hdr), main);
        EXPECT_TRUE(hdr);
        EXPECT_EQ(r.GetFirstVolume(), 0);
        EXPECT_EQ(ReadStream(r, 0, (DWORD)data.size()), data);
    }
}

TEST_F(VolFileTest, ReadEndingAtAVolumeEndOpensTheNextAtOnce) {
    // 3,000 bytes are 3 x 998 + 6, so volumes 4, 5 and 6 are full and 7 holds the last six bytes
    // and the header.
    std::string data = random_bytes(3000);
    int main = WriteBackup(u"n", 4, data);
    EXPECT_EQ(main, 7);
    CVolFile r;
    BOOL hdr = TRUE;
    ASSERT_EQ(r.OpenArchive(m_folder, u"n7", hdr), 7);
    ASSERT_TRUE(hdr);
    EXPECT_EQ(r.GetFirstVolume(), 4);
    EXPECT_EQ(ReadStream(r, 0, 998), data.substr(0, 998));
    EXPECT_TRUE(r.IsOpen());
    EXPECT_EQ(r.GetCurrentVolume(), 5);
    // The first read took all of volume 4, so volume 5 is already open just behind its header.
    EXPECT_EQ(r.GetPosition(), 26u);

    // Without the next volume the read fails, after asking the owner.
    TestOwner owner;
    r.SetOwner(&owner);
    fs::remove(m_dir.file("n6.vyx"));
    std::string s(998, '\0');
    ASSERT_TRUE(r.Seek(998));
    // All 998 bytes come from volume 5, which is there; the result is still FALSE because volume 6
    // cannot be opened.
    EXPECT_FALSE(r.Read(s.data(), 998));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(owner.questions.size(), 1u);
    EXPECT_EQ(owner.questions[0].textIndex, STR_OPEN_VOL_FAIL);
    EXPECT_EQ(owner.questions[0].arg, (m_folder + u"n6.vyx").str());
}

TEST_F(VolFileTest, OpenVolumeRetriesWhileTheOwnerSaysSo) {
    std::string data = random_bytes(2500);
    WriteBackup(u"r", 0, data);
    fs::rename(m_dir.file("r1.vyx"), m_dir.file("away"));
    TestOwner owner;
    owner.retry = [&](int, const WCHAR*) {
        // The first answer says retry with the volume still away, so the open fails again; the
        // second brings it back first. That shows the loop asks anew after each failure.
        if (owner.questions.size() == 2) fs::rename(m_dir.file("away"), m_dir.file("r1.vyx"));
        return TRUE;
    };
    CVolFile r(&owner);
    BOOL hdr = TRUE;
    ASSERT_EQ(r.OpenArchive(m_folder, u"r2", hdr), 2);
    EXPECT_EQ(ReadStream(r, 1000, 100), data.substr(1000, 100));
    EXPECT_EQ(owner.questions.size(), 2u);
    EXPECT_EQ(owner.questions[0].lastError, (DWORD)ERROR_FILE_NOT_FOUND);

    // Without an owner, no question: the opening error stays.
    fs::remove(m_dir.file("r1.vyx"));
    CVolFile alone;
    ASSERT_EQ(alone.OpenArchive(m_folder, u"r2", hdr), 2);
    EXPECT_FALSE(alone.Seek(1000));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(VolFileTest, VolumeHeaderMustNameTheVolumeAndTheBackup) {
    std::string data = random_bytes(1500);
    WriteBackup(u"b", 0, data);
    // Another backup of the same name put in place of volume 0.
    testkit::TempDir other;
    {
        CVolFile v;
        v.SetArchive(win(other.path()) + u"\\", u"b");
        v.SetFirstVolume(0);
        v.GetBakHdr().volumeSize = 1024;
        v.GetVolHdr().backupTime = kTime + 1;
        v.GetVolHdr().backupType = FILEBAK_BASELINE;
        ASSERT_TRUE(v.Write(data.data(), (DWORD)data.size()));
    }
    CVolFile r;
    BOOL hdr = TRUE;
    ASSERT_EQ(r.OpenArchive(m_folder, u"b1", hdr), 1);
    EXPECT_TRUE(r.Seek(0));
    fs::copy_file(other.file("b0.vyx"), m_dir.file("b0.vyx"), fs::copy_options::overwrite_existing);
    // Seek keeps using an open handle to the right volume, so the volume must be closed for the
    // swapped file to be opened and checked.
    r.CloseVolume();
    EXPECT_FALSE(r.Seek(0));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_BAD_VOL);
    // A volume whose header names another number.
    fs::copy_file(m_dir.file("b1.vyx"), m_dir.file("b0.vyx"), fs::copy_options::overwrite_existing);
    EXPECT_FALSE(r.OpenVolume(0));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_BAD_VOL);
    // A file that is no volume.
    testkit::write_file(m_dir.file("b0.vyx"), "short");
    // Five bytes are fewer than the 26 of a volume header, which counts as no volume rather than
    // as a read error.
    EXPECT_FALSE(r.OpenVolume(0));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_NOT_VOL);
}

TEST_F(VolFileTest, OpenArchiveNameRules) {
    std::string data = random_bytes(100);
    WriteBackup(u"", 5, data); // "5.vyx"
    WriteBackup(u"disk", 4, data);
    fs::rename(m_dir.file("disk4.vyx"), m_dir.file("disk3.vyx"));
    WriteBackup(u"disk0", 7, data); // "disk07.vyx"

    CVolFile r;
    BOOL hdr = TRUE;
    EXPECT_EQ(r.OpenArchive(m_folder, u"5", hdr), -1);
    EXPECT_EQ(GetLastError(), (DWORD)ERR_BAD_VOL);
    EXPECT_EQ(r.GetMainVolume(), -1);
    EXPECT_EQ(r.OpenArchive(m_folder, u"disk3", hdr), -1);
    EXPECT_EQ(GetLastError(), (DWORD)ERR_BAD_VOL);
    // The header's 7 decides the split: disk07 is volume 7 of disk0, not volume 07 of disk.
    EXPECT_EQ(r.OpenArchive(m_folder, u"disk07", hdr), 7);
    EXPECT_TRUE(hdr);
    EXPECT_EQ(r.GetBaseName().str(), u"disk0");
    EXPECT_EQ(r.OpenArchive(m_folder, u"missing1", hdr), -1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(VolFileTest, MiddleVolumeIsNoMainVolume) {
    std::string data = random_bytes(2500);
    WriteBackup(u"docs", 0, data);
    CVolFile r;
    BOOL hdr = TRUE;
    // The number is returned even without a backup header at the end of the file; hdr alone tells
    // the two cases apart.
    EXPECT_EQ(r.OpenArchive(m_folder, u"docs1", hdr), 1);
    EXPECT_FALSE(hdr);
    EXPECT_EQ(GetLastError(), (DWORD)ERR_NOT_MAIN_VOL);
    EXPECT_EQ(V(r.GetBakHdr().streamSize), 0u);
    // Without the request the header is not read.
    BOOL no = FALSE;
    EXPECT_EQ(r.OpenArchive(m_folder, u"docs1", no), 1);
    EXPECT_FALSE(no);

    // A main volume whose header would put the first volume below 0.
    WriteBackup(u"low", 0, data);
    fs::rename(m_dir.file("low2.vyx"), m_dir.file("low1.vyx"));
    std::string bytes = testkit::read_file(m_dir.file("low1.vyx"));
    // 2,500 bytes took three volumes, so with main volume 1 the first would be 1 - 2 = -1. The
    // name and the number agree, so the file opens, but its backup header is dropped.
    bytes[8] = 1; // volume number 1 in its header
    testkit::write_file(m_dir.file("low1.vyx"), bytes);
    hdr = TRUE;
    EXPECT_EQ(r.OpenArchive(m_folder, u"low1", hdr), 1);
    EXPECT_FALSE(hdr);
}

TEST_F(VolFileTest, CommentRoundTripAndLimit) {
    struct Case {
        std::u16string comment;
        bool accepted;
    };
    // Each character takes two bytes, so this fills the limit of 61,440 bytes and one more
    // character goes past it.
    std::u16string big(ARC_MAX_COMMENT_CHARS, u'\u00e9');
    const Case cases[] = {{u"", true}, {u"weekly \u20ac backup", true}, {big, true}, {big + u"x", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment.size());
        testkit::TempDir d;
        m_folder = win(d.path()) + u"\\";
        CVolFile v;
        Start(v, u"c", 0);
        BOOL ok = v.AddComment(CString(c.comment));
        EXPECT_EQ(ok != FALSE, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
            EXPECT_EQ(v.GetStreamCount(), 0u);
            continue;
        }
        EXPECT_EQ(v.GetStreamCount(), c.comment.size() * 2);
        std::string data = random_bytes(50);
        ASSERT_TRUE(v.Write(data.data(), (DWORD)data.size()));
        FakeDirectory(v, v.GetStreamCount() - 1);
        ASSERT_TRUE(v.AddBackupHdr());
        int main = v.GetCurrentVolume() - 1;

        CVolFile r;
        BOOL hdr = TRUE;
        // The longest comment with 50 data bytes makes 61,490 bytes, 61 full volumes and 612 bytes
        // more, so the main volume is c61.
        ASSERT_EQ(r.OpenArchive(m_folder, CString(qor_format(u"c%d", main)), hdr), main);
        ASSERT_TRUE(hdr);
        EXPECT_EQ(V(r.GetBakHdr().commentBytes), c.comment.size() * 2);
        // An empty comment must clear old text in the caller's string.
        CString back = u"stale";
        EXPECT_TRUE(r.GetComment(back));
        EXPECT_EQ(back.str(), c.comment);
    }
}

TEST_F(VolFileTest, CommentIsCutAtItsFirstZero) {
    CVolFile v;
    Start(v, u"z", 0);
    std::u16string text = u"before";
    text += u'\0';
    text += u"after";
    ASSERT_TRUE(v.AddComment(CString(text)));
    FakeDirectory(v);
    ASSERT_TRUE(v.AddBackupHdr());
    CVolFile r;
    BOOL hdr = TRUE;
    ASSERT_EQ(r.OpenArchive(m_folder, u"z0", hdr), 0);
    CString back;
    EXPECT_TRUE(r.GetComment(back));
    EXPECT_EQ(back.str(), u"before");
}

TEST_F(VolFileTest, WriteErrorBreaksTheStreamForGood) {
    // Volume 1 cannot be created: a folder has its name.
    fs::create_directory(m_dir.file("w1.vyx"));
    CVolFile v;
    Start(v, u"w", 0);
    std::string data = random_bytes(1500);
    // The first 998 bytes go into w0.vyx before the creation of w1.vyx fails.
    EXPECT_FALSE(v.Write(data.data(), (DWORD)data.size()));
    EXPECT_TRUE(v.WriteFailed());
    DWORD first = v.WriteError();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(GetLastError(), first);

    // The stream stays broken even once the obstacle is gone: a later piece would land at a wrong offset.
    fs::remove(m_dir.file("w1.vyx"));
    EXPECT_FALSE(v.Write("x", 1));
    EXPECT_EQ(GetLastError(), first);
    FakeDirectory(v);
    EXPECT_FALSE(v.AddBackupHdr());
    EXPECT_FALSE(fs::exists(m_dir.file("w1.vyx")));

    // A failed creation does not raise the current number, so this deletes w0.vyx alone.
    v.Delete();
    EXPECT_FALSE(fs::exists(m_dir.file("w0.vyx")));
    v.Reset();
    EXPECT_FALSE(v.WriteFailed());
}

TEST_F(VolFileTest, ShortWriteOnAFullDevice) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", m_dir.file("f0.vyx"));
    CVolFile v;
    Start(v, u"f", 0);
    std::string data = random_bytes(100);
    EXPECT_FALSE(v.Write(data.data(), (DWORD)data.size()));
    EXPECT_TRUE(v.WriteFailed());
}

TEST_F(VolFileTest, MissingFolderFailsTheFirstWrite) {
    CVolFile v;
    v.SetArchive(m_folder + u"nope", u"m");
    v.GetBakHdr().volumeSize = 1024;
    v.GetVolHdr().backupTime = kTime;
    v.GetVolHdr().backupType = FILEBAK_BASELINE;
    EXPECT_EQ(v.GetFolder().str(), (m_folder + u"nope\\").str());
    EXPECT_FALSE(v.Write("abc", 3));
    EXPECT_TRUE(v.WriteFailed());
    // Bytes are counted after they are written, so a failed first write leaves 0.
    EXPECT_EQ(v.GetStreamCount(), 0u);
}

TEST_F(VolFileTest, DeleteRemovesTheVolumesOfThisRun) {
    WriteBackup(u"d", 0, random_bytes(500)); // an earlier backup: d0.vyx
    CVolFile v;
    // Starting at volume 1 puts d0.vyx below the range that Delete covers; the 2,500 bytes take
    // volumes 1 to 3.
    Start(v, u"d", 1);
    std::string data = random_bytes(2500);
    ASSERT_TRUE(v.Write(data.data(), (DWORD)data.size()));
    EXPECT_TRUE(fs::exists(m_dir.file("d3.vyx")));
    v.Delete();
    for (const char* n : {"d1.vyx", "d2.vyx", "d3.vyx"}) {
        EXPECT_FALSE(fs::exists(m_dir.file(n))) << n;
    }
    EXPECT_TRUE(fs::exists(m_dir.file("d0.vyx")));
}

TEST_F(VolFileTest, ResetEmptiesTheHeaders) {
    CVolFile v;
    Start(v, u"e", 3);
    v.GetBakHdr().relyVolume = 2;
    ASSERT_TRUE(v.Write("abc", 3));
    v.Reset();
    EXPECT_FALSE(v.IsOpen());
    EXPECT_EQ(V(v.GetBakHdr().relyVolume), -1);
    EXPECT_EQ(V(v.GetBakHdr().one), 1);
    EXPECT_EQ(V(v.GetBakHdr().volumeSize), 0u);
    EXPECT_EQ(V(v.GetVolHdr().magic), VOLHDR_MAGIC);
    EXPECT_EQ(V(v.GetVolHdr().backupTime), 0u);
    EXPECT_EQ(v.GetStreamCount(), 0u);
    EXPECT_EQ(v.GetFirstVolume(), 0);
    EXPECT_EQ(v.GetCurrentVolume(), 0);
    EXPECT_EQ(v.GetMainVolume(), -1);
}

} // namespace
