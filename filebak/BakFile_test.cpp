/*
 * The tests store small source files from a temporary folder with one CBakFile, read the archive
 * back with a second one, and compare bytes, entry fields, progress and error codes. The writer's
 * calls keep an order: Begin sets the archive's name, volume size and level, AppendFile fills in
 * the DirEntry it is given, and End writes the directory block and then the backup header. End
 * returns the main volume's number, which Open needs to find the archive. The DirEntry that the
 * writer filled goes straight to the reader's GetFile, so restoring a file does not depend on
 * parsing the stored directory. Later fixtures add drive letters, locked files and shadow copies
 * on a virtual PC.
 */
#include "arc_testutil.h"
#include "BakFile.h"
#include "QorError.h"
#include "QorLang.h"
#include "QorSys.h"
#include "fixtures/fixtures.h"
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

using namespace arctest;
namespace fs = std::filesystem;

namespace {

// Constant rather than taken from the clock, so the backup time is the same on each run.
constexpr UINT64 kTime = 133515648000000000ull;

// Sources, archive and restored files get separate folders, so a test can empty the archive folder
// between passes without losing its sources. GoogleTest builds a new fixture object for each test,
// so the tests share no files.
class BakFileTest : public ::testing::Test {
protected:
    // A source file and its directory entry as the backup's directory walk makes it.
    DirEntry Source(const std::string& name, const std::string& bytes) {
        testkit::write_file(m_src.file(name), bytes);
        return EntryOf(name);
    }
    // Call it after the file is written: size and attributes are a snapshot, and AppendFile later
    // works from the recorded size, not from the size the file has by then.
    DirEntry EntryOf(const std::string& name) {
        WIN32_FILE_ATTRIBUTE_DATA a{};
        EXPECT_TRUE(GetFileAttributesExW(SrcPath(name), GetFileExInfoStandard, &a));
        DirEntry e{};
        // Marks the data as part of this backup. With another volume number AppendFile would take
        // the data as lying in an earlier backup and write nothing.
        e.dataVolume = ARC_DATA_HERE;
        e.attributes = a.dwFileAttributes;
        // The times are copied as 8 raw bytes at the field's offset, which works whatever the
        // field's declared type or alignment is.
        memcpy(reinterpret_cast<BYTE*>(&e) + offsetof(DirEntry, creationTime), &a.ftCreationTime, 8);
        memcpy(reinterpret_cast<BYTE*>(&e) + offsetof(DirEntry, lastWriteTime), &a.ftLastWriteTime, 8);
        // The cast comes before the shift, so the high half is not lost: high 1 and low 5 give
        // 4294967301.
        e.size = (UINT64)a.nFileSizeHigh << 32 | a.nFileSizeLow;
        return e;
    }
    CString SrcPath(const std::string& name) { return win(m_src.file(name)); }

    // Must run before the first AppendFile. Numbering starts at 0, so the first volume is
    // arc0.vyx. The default size of 1048576 bytes keeps small archives in that one volume, which
    // FlipStreamByte relies on; 1024 is passed where blocks have to cross volumes.
    void Begin(CBakFile& b, BYTE level, UINT64 volumeSize = 1u << 20, const WCHAR* base = u"arc") {
        b.SetArchive(win(m_arc.path()), base);
        b.SetFirstVolume(0);
        b.GetBakHdr().volumeSize = volumeSize;
        b.GetVolHdr().backupTime = kTime;
        b.GetVolHdr().backupType = FILEBAK_BASELINE;
        b.GetVolHdr().compressLevel = level;
    }
    // A one-entry top-level area as the directory.
    static void SmallDirectory(CDirFile& dir, CDirCursor& top) {
        ASSERT_TRUE(dir.Create());
        DirEntry e{};
        e.attributes = FILE_ATTRIBUTE_DIRECTORY;
        // The name follows directly after the single entry. Its length is in bytes without the
        // terminator: "C:" is 2 characters of 2 bytes, so 4, while the write below puts down 6
        // bytes with the terminator.
        e.nameOffset = DIRENTRY_SIZE;
        e.nameLength = 4;
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(dir.GetHandle(), &e, DIRENTRY_SIZE, &put, nullptr));
        ASSERT_TRUE(WriteFile(dir.GetHandle(), u"C:", 6, &put, nullptr));
        // The area covers the entry and the terminated name, DIRENTRY_SIZE + 6 bytes, and holds 1
        // entry. AddDirArea copies this size and count into the backup header.
        top = CDirCursor{0, DIRENTRY_SIZE + 6, 1, 0, CString()};
    }
    // The directory block and the backup header; the main volume.
    int End(CBakFile& b) {
        CDirFile dir;
        CDirCursor top;
        SmallDirectory(dir, top);
        // The directory block has to come first, since it fills the directory fields of the header
        // that AddBackupHdr then writes.
        EXPECT_TRUE(b.AddDirArea(dir, top));
        EXPECT_TRUE(b.AddBackupHdr());
        // By now the counter stands one past the main volume, so an archive that fits in one
        // volume gives 0.
        return b.GetCurrentVolume() - 1;
    }
    // The main volume's name is built from base and number, for example "arc0", and OpenArchive
    // must return that same number. A failed ASSERT leaves only this helper; the calling test
    // carries on.
    void Open(CBakFile& r, int main, const WCHAR* base = u"arc") {
        BOOL hdr = TRUE;
        ASSERT_EQ(r.OpenArchive(win(m_arc.path()), CString(qor_format(u"%s%d", base, main)), hdr), main);
        ASSERT_TRUE(hdr);
    }
    // GetFile into a new file of the restore folder; its bytes, or "<failed>" with the error in *error.
    std::string Restore(CBakFile& r, const DirEntry& e, DWORD* error = nullptr) {
        // The same output name is used for each call and CREATE_ALWAYS empties it, so no bytes of
        // an earlier restore remain. After a failure the partial file stays, which lets a test
        // check how much was written.
        std::string out = m_out.file("restored");
        HANDLE h = CreateFileW(win(out), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        BOOL ok = r.GetFile(e, h);
        // Read before CloseHandle, which may replace the last error.
        DWORD err = GetLastError();
        CloseHandle(h);
        if (error) *error = ok ? 0 : err;
        return ok ? testkit::read_file(out) : "<failed>";
    }
    // The host file and offset of a stream offset in a single-volume archive.
    std::string VolumeHost(int volume = 0) { return m_arc.file("arc" + std::to_string(volume) + ".vyx"); }
    // Damages one byte of the stream in volume 0, where stream offset 0 lies right behind the
    // volume header. It fits only archives whose offset falls in that volume. XOR with a nonzero
    // value is certain to change the byte.
    void FlipStreamByte(UINT64 offset) {
        std::string v = testkit::read_file(VolumeHost());
        v[VOLHDR_SIZE + offset] ^= 0x5A;
        testkit::write_file(VolumeHost(), v);
    }

    testkit::TempDir m_src, m_arc, m_out;
};

// Runs the file list through three levels and two volume sizes, so raw and deflated blocks are
// both written and read across volume borders as well as inside one volume.
TEST_F(BakFileTest, FilesRoundTripRawAndDeflated) {
    struct File {
        std::string name;
        std::string bytes;
    };
    // The list sits on the edges of the choice between raw and deflated: 256 bytes stay raw and
    // 257 are deflated. "movie.MP4" is listed despite its upper case, while "archive.zip.bak" is
    // not, as only the last extension counts. "exact.txt" has 3 * 16384 = 49152 bytes, so its
    // input ends exactly at the end of a buffer half.
    const std::vector<File> files = {
        {"one.bin", "x"},
        {"raw256.txt", text_bytes(256)},
        {"def257.txt", text_bytes(257)},
        {"big.txt", text_bytes(200000)},
        {"noise.bin", random_bytes(100000)},
        {"movie.MP4", text_bytes(3000)},
        {"archive.zip.bak", text_bytes(3000)},
        {"exact.txt", text_bytes(3 * CBakFile::HALF_SIZE)},
    };
    for (BYTE level : {0, 1, 2}) {
        for (UINT64 volumeSize : {(UINT64)1024, (UINT64)1 << 20}) {
            SCOPED_TRACE(testing::Message() << "level " << (int)level << ", volume size " << volumeSize);
            // The passes use the same archive name, so volumes left by the previous pass must go
            // first; a 1024-byte pass leaves many more than a large one.
            fs::remove_all(m_arc.path());
            fs::create_directories(m_arc.path());
            TestOwner owner;
            CBakFile b(&owner);
            Begin(b, level, volumeSize);
            std::vector<DirEntry> entries;
            UINT64 total = 0;
            for (const File& f : files) {
                DirEntry e = Source(f.name, f.bytes);
                ASSERT_TRUE(b.AppendFile(SrcPath(f.name), e)) << f.name;
                const bool listed = f.name == "movie.MP4";
                // Three conditions must hold together for deflating: a level other than 0, more
                // than 256 bytes, and an extension outside the no-compress list.
                const bool deflate = level != 0 && f.bytes.size() > 256 && !listed;
                EXPECT_EQ((V(e.attributes) & ARC_ATTR_DEFLATED) != 0, deflate) << f.name;
                // A raw block records a stored size of 0 instead of repeating the plain size, so
                // readers take entry.size for its length.
                EXPECT_EQ(V(e.stored) != 0, deflate) << f.name;
                // The CRC-32 covers the plain bytes in both forms, so it does not depend on the
                // level.
                EXPECT_EQ(V(e.crc), ArcCrc32(0, f.bytes.data(), f.bytes.size())) << f.name;
                if (f.name == "big.txt" && deflate) {
                    EXPECT_LT(V(e.stored), V(e.size) / 4);
                }
                entries.push_back(e);
                total += f.bytes.size();
            }
            // Progress counts plain bytes, not stored ones. The sizes in the list add up to
            // 355666, whatever the level. It is compared before End, so the directory block is not
            // part of the sum.
            EXPECT_EQ(owner.progress, total);
            int main = End(b);

            TestOwner reader;
            CBakFile r(&reader);
            Open(r, main);
            for (size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(Restore(r, entries[i]), files[i].bytes) << files[i].name;
                EXPECT_TRUE(r.GetFile(entries[i], INVALID_HANDLE_VALUE)) << files[i].name;
            }
            // Each file is read twice, once into a file and once only checked, and both report
            // progress: 2 * 355666 = 711332.
            EXPECT_EQ(reader.progress, 2 * total);
        }
    }
}

// Pins the byte layout of a block: header, data, tail, with no padding between them or between
// blocks.
TEST_F(BakFileTest, BlockHeaderAndTailSurroundTheData) {
    CBakFile b;
    Begin(b, 2);
    ASSERT_TRUE(b.AddComment(u"note"));
    DirEntry raw = Source("small.txt", "tiny data");
    DirEntry def = Source("a long file name.txt", text_bytes(5000));
    ASSERT_TRUE(b.AppendFile(SrcPath("small.txt"), raw));
    ASSERT_TRUE(b.AppendFile(SrcPath("a long file name.txt"), def));
    // The comment "note" takes 4 * 2 = 8 bytes at the start of the stream, without a terminator.
    // The entry's offset points at the data, so the block header lies between the two.
    EXPECT_EQ(V(raw.offset), 8u + BLKHDR_SIZE);
    // The first file is raw, so its plain size of 9 bytes is also its length in the stream. Its
    // tail and the next block's header follow before the second file's data.
    EXPECT_EQ(V(def.offset), V(raw.offset) + V(raw.size) + BLKTAIL_SIZE + BLKHDR_SIZE);
    int main = End(b);

    CBakFile r;
    Open(r, main);
    struct Case {
        DirEntry e;
        std::string file;
    };
    for (const Case& c : {Case{raw, "small.txt"}, Case{def, "a long file name.txt"}}) {
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW(SrcPath(c.file), &fd);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        // The block header holds the short 8.3 name if the file system gives one, otherwise the
        // long name. The field has 14 characters: "small.txt" is filled up with 5 zeros, and the
        // 20 characters of the long name would be cut to "a long file na".
        std::u16string expect = fd.cAlternateFileName[0] ? fd.cAlternateFileName : fd.cFileName;
        expect.resize(14, u'\0');
        BlkHdr h;
        ASSERT_TRUE(r.Seek(c.e.offset - BLKHDR_SIZE));
        ASSERT_TRUE(r.Read(&h, BLKHDR_SIZE));
        EXPECT_EQ(V(h.magic), BLKHDR_MAGIC);
        // The header repeats the entry's final attributes, including ARC_ATTR_DEFLATED, so the
        // choice between raw and deflated has to be made before the header is written.
        EXPECT_EQ(V(h.flags), V(c.e.attributes));
        std::u16string field(14, u'\0');
        memcpy(field.data(), reinterpret_cast<const BYTE*>(&h) + offsetof(BlkHdr, name), 28);
        EXPECT_EQ(field, expect) << c.file;
        BlkTail t;
        // The tail begins where the data ends: after the stored size for a deflated block, or
        // after the plain size for a raw one, whose stored size is 0.
        ASSERT_TRUE(r.Seek(c.e.offset + (c.e.stored ? c.e.stored : c.e.size)));
        ASSERT_TRUE(r.Read(&t, BLKTAIL_SIZE));
        EXPECT_EQ(V(t.magic), BLKTAIL_MAGIC);
        EXPECT_EQ(V(t.crc), V(c.e.crc));
        EXPECT_EQ(V(t.stored), V(c.e.stored));
    }
}

// Covers the two reasons to write nothing, size 0 and data in an earlier backup. Both count as
// success, so a backup goes on to the next file.
TEST_F(BakFileTest, EmptyAndUnchangedFilesWriteNothing) {
    CBakFile b;
    Begin(b, 1);
    DirEntry empty = Source("empty", "");
    EXPECT_TRUE(b.AppendFile(SrcPath("empty"), empty));
    DirEntry old = Source("old.txt", text_bytes(1000));
    old.dataVolume = 3;
    old.offset = 777;
    EXPECT_TRUE(b.AppendFile(SrcPath("old.txt"), old));
    // Nothing is opened for such an entry, so even a path that does not exist succeeds.
    DirEntry gone{};
    gone.dataVolume = 0;
    EXPECT_TRUE(b.AppendFile(SrcPath("does-not-exist"), gone));
    EXPECT_EQ(b.GetStreamCount(), 0u);
    // The offset into the earlier backup must survive, because it is the only link to the file's
    // data there.
    EXPECT_EQ(V(old.offset), 777u);
    // No volume file is opened for a backup that has written no bytes.
    EXPECT_FALSE(b.IsOpen());
}

TEST_F(BakFileTest, MissingFileAndFoldersFailWithoutBreakingTheArchive) {
    CBakFile b;
    Begin(b, 1);
    DirEntry e{};
    e.dataVolume = ARC_DATA_HERE;
    // A nonzero size is needed here; with 0 AppendFile would succeed without looking for the file.
    e.size = 10;
    EXPECT_FALSE(b.AppendFile(SrcPath("nothing"), e));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    fs::create_directory(m_src.file("folder"));
    EXPECT_FALSE(b.AppendFile(SrcPath("folder"), e));
    EXPECT_FALSE(b.WriteFailed());
    // The stream is still empty, so the source must be opened before the block header is written.
    // Otherwise a missing file would leave a header without data.
    EXPECT_EQ(b.GetStreamCount(), 0u);
}

TEST_F(BakFileTest, CorruptedBlockIsFoundByItsCrc) {
    for (BYTE level : {0, 1}) {
        SCOPED_TRACE((int)level);
        fs::remove_all(m_arc.path());
        fs::create_directories(m_arc.path());
        CBakFile b;
        Begin(b, level);
        std::string bytes = text_bytes(50000);
        DirEntry e = Source("data.txt", bytes);
        ASSERT_TRUE(b.AppendFile(SrcPath("data.txt"), e));
        int main = End(b);
        // The offset must lie inside the stored data. For the deflated file that is the middle of
        // its stored bytes, as 12345 could lie beyond the end of the shorter compressed block.
        FlipStreamByte(e.offset + (level ? e.stored / 2 : 12345));

        CBakFile r;
        Open(r, main);
        DWORD error = 0;
        EXPECT_EQ(Restore(r, e, &error), "<failed>");
        if (level == 0) {
            EXPECT_EQ(error, (DWORD)ERROR_CRC);
        } else {
            // A changed deflate stream can end either way: zlib may reject it, or it may decode to
            // wrong bytes that only the CRC-32 reveals.
            EXPECT_TRUE(error == ERROR_CRC || error == ERR_INFLATE) << std::hex << error;
        }
        // Checking without a target must find the damage too.
        EXPECT_FALSE(r.GetFile(e, nullptr));
    }
}

// Altered copies of valid entries must be refused. Bad positions and sizes are found before any
// byte reaches the target, while a wrong plain size shows only during inflating.
TEST_F(BakFileTest, EntriesAreCheckedAgainstTheStream) {
    CBakFile b;
    Begin(b, 1);
    ASSERT_TRUE(b.AddComment(u"comment"));
    std::string bytes = text_bytes(60000);
    DirEntry def = Source("d.txt", bytes);
    DirEntry raw = Source("r.txt", "0123456789");
    ASSERT_TRUE(b.AppendFile(SrcPath("d.txt"), def));
    ASSERT_TRUE(b.AppendFile(SrcPath("r.txt"), raw));
    int main = End(b);
    CBakFile r;
    Open(r, main);
    const UINT64 stream = r.GetBakHdr().streamSize;

    struct Case {
        const char* what;
        DirEntry e;
        DWORD error;
        UINT64 maxWritten;
    };
    DirEntry rawPast = raw;
    rawPast.size = stream; // a raw entry whose plain size runs past the stream
    DirEntry inComment = raw;
    // "comment" takes 7 * 2 = 14 bytes, so offset 4 falls inside it, where no block's data can
    // start.
    inComment.offset = 4;
    DirEntry defSmall = def;
    defSmall.size = 1000; // inflating yields more than the entry holds
    DirEntry defLarge = def;
    // One more than the stream yields: 60001 bytes are expected, but the deflated data ends after
    // 60000.
    defLarge.size = bytes.size() + 1;
    DirEntry storedPast = def;
    storedPast.stored = stream;
    const Case cases[] = {
        {"raw size past the stream", rawPast, ERR_FILE_ENTRY, 0},
        {"data inside the comment", inComment, ERR_FILE_ENTRY, 0},
        {"stored size past the stream", storedPast, ERR_FILE_ENTRY, 0},
        {"inflated data larger than the entry", defSmall, ERR_INFLATE, 1000},
        {"inflated data shorter than the entry", defLarge, ERR_INFLATE, bytes.size()},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(Restore(r, c.e, &error), "<failed>") << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // A failed restore may leave a partial file, but it must not grow past what the entry
        // allows. For the entry cut to 1000 bytes the limit is 1000, although the stream holds
        // 60000.
        EXPECT_LE(fs::file_size(m_out.file("restored")), c.maxWritten) << c.what;
    }
    // The refused entries leave the reader usable; the next GetFile seeks to its own data again.
    EXPECT_EQ(Restore(r, raw), "0123456789");
}

TEST_F(BakFileTest, FileThatChangesSizeWhileRead) {
    for (BYTE level : {0, 1}) {
        SCOPED_TRACE((int)level);
        fs::remove_all(m_arc.path());
        fs::create_directories(m_arc.path());
        CBakFile b;
        Begin(b, level);
        // Shrunk after the directory was built: the recorded size cannot be stored.
        DirEntry shrunk = Source("shrunk.txt", text_bytes(50000));
        // Rewritten after the entry was made: it records 50000 bytes and only 30000 can be read.
        testkit::write_file(m_src.file("shrunk.txt"), text_bytes(30000));
        EXPECT_FALSE(b.AppendFile(SrcPath("shrunk.txt"), shrunk));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
        // The failure belongs to the source file, so the same archive goes on to take the next two
        // files and can still be closed and restored.
        EXPECT_FALSE(b.WriteFailed());
        // Grown: the recorded size is stored, and CRC-32 and data agree.
        std::string grown = text_bytes(70000);
        DirEntry big = Source("grown.txt", grown.substr(0, 40000));
        testkit::write_file(m_src.file("grown.txt"), grown);
        ASSERT_TRUE(b.AppendFile(SrcPath("grown.txt"), big));
        // The entry keeps the recorded size, although the file now has 70000 bytes. The CRC-32
        // must stop at the same point, or the restore would fail its check.
        EXPECT_EQ(V(big.size), 40000u);
        EXPECT_EQ(V(big.crc), ArcCrc32(0, grown.data(), 40000));
        // A small raw one grows too.
        DirEntry small = Source("small.txt", "abc");
        testkit::write_file(m_src.file("small.txt"), "abcdef");
        ASSERT_TRUE(b.AppendFile(SrcPath("small.txt"), small));
        int main = End(b);

        CBakFile r;
        Open(r, main);
        EXPECT_EQ(Restore(r, big), grown.substr(0, 40000));
        EXPECT_EQ(Restore(r, small), "abc");
    }
}

// AppendFile returns FALSE both for an unreadable source and for a broken archive. Only
// WriteFailed tells a caller whether it can continue with the next file.
TEST_F(BakFileTest, VolumeWriteErrorIsToldApartFromAFileError) {
    fs::create_directory(m_arc.file("arc2.vyx")); // volume 2 cannot be created
    CBakFile b;
    Begin(b, 1, 1024);
    DirEntry missing{};
    missing.dataVolume = ARC_DATA_HERE;
    missing.size = 5;
    EXPECT_FALSE(b.AppendFile(SrcPath("missing"), missing));
    EXPECT_FALSE(b.WriteFailed());

    // Random bytes hardly shrink when deflated, so 5000 of them cannot fit into volumes 0 and 1
    // with 1024 bytes each. The block has to reach volume 2, whose name is taken by a folder.
    DirEntry e = Source("noise.bin", random_bytes(5000));
    EXPECT_FALSE(b.AppendFile(SrcPath("noise.bin"), e));
    EXPECT_TRUE(b.WriteFailed());
    DWORD error = GetLastError();
    EXPECT_NE(error, 0u);
    // WriteError keeps the cause for later callers, and it agrees with the last error that
    // AppendFile left.
    EXPECT_EQ(error, b.WriteError());
    // Every later block fails as well, and so does the end of the backup.
    DirEntry small = Source("s.txt", "abc");
    EXPECT_FALSE(b.AppendFile(SrcPath("s.txt"), small));
    EXPECT_TRUE(b.WriteFailed());
    CDirFile dir;
    CDirCursor top;
    SmallDirectory(dir, top);
    EXPECT_FALSE(b.AddDirArea(dir, top));
    EXPECT_FALSE(b.AddBackupHdr());
}

// The archive is completed before the abort is set, so the failures that follow come from the
// abort alone. Files "a.txt" and "b.txt" are deflated and raw, which covers both ways of reading.
TEST_F(BakFileTest, AbortEndsTransfersSilently) {
    TestOwner owner;
    CBakFile b(&owner);
    Begin(b, 1);
    DirEntry e = Source("a.txt", text_bytes(100000));
    DirEntry f = Source("b.txt", text_bytes(100));
    ASSERT_TRUE(b.AppendFile(SrcPath("a.txt"), e));
    ASSERT_TRUE(b.AppendFile(SrcPath("b.txt"), f));
    int main = End(b);

    owner.aborted = TRUE;
    DirEntry g = Source("c.txt", text_bytes(1000));
    EXPECT_FALSE(b.AppendFile(SrcPath("c.txt"), g));
    CBakFile r(&owner);
    Open(r, main);
    EXPECT_FALSE(r.GetFile(e, nullptr));
    EXPECT_FALSE(r.GetFile(f, nullptr));
    // An abort is the user's own decision, so it must raise neither a retry question nor an error
    // message.
    EXPECT_TRUE(owner.questions.empty());
    EXPECT_TRUE(owner.texts(NOTIFY_ERROR).empty());
}

TEST_F(BakFileTest, DirectoryBlockRoundTrip) {
    for (BYTE level : {0, 2}) {
        SCOPED_TRACE((int)level);
        fs::remove_all(m_arc.path());
        fs::create_directories(m_arc.path());
        TestOwner owner;
        CBakFile b(&owner);
        Begin(b, level, 1024);
        DirEntry e = Source("f.txt", text_bytes(3000));
        ASSERT_TRUE(b.AppendFile(SrcPath("f.txt"), e));

        CDirFile dir;
        ASSERT_TRUE(dir.Create());
        // Plain text stands in for a directory: AddDirArea stores the file's bytes without
        // interpreting them. The size of 100000 makes the block span many 1024-byte volumes at
        // level 0.
        std::string content = text_bytes(100000);
        DWORD put = 0;
        // Writing leaves the file pointer at the end, yet the whole file must be stored, so
        // AddDirArea cannot rely on the caller's position.
        ASSERT_TRUE(WriteFile(dir.GetHandle(), content.data(), (DWORD)content.size(), &put, nullptr));
        CDirCursor top{0, 2 * DIRENTRY_SIZE + 20, 2, 0, CString()};
        // Taken before the call, as the header must record where the directory block starts.
        const UINT64 dirOffset = b.GetStreamCount();
        ASSERT_TRUE(b.AddDirArea(dir, top));
        EXPECT_EQ(owner.texts(NOTIFY_STATUS), std::vector<std::u16string>{u"Directory data"});
        const BakHdr& h = b.GetBakHdr();
        EXPECT_EQ(V(h.dirOffset), dirOffset);
        EXPECT_EQ(V(h.dirSize), content.size());
        EXPECT_EQ(V(h.dirCrc), ArcCrc32(0, content.data(), content.size()));
        // As with files, a stored size of 0 marks raw data. Level 0 keeps the directory raw and
        // level 2 deflates it.
        EXPECT_EQ(V(h.dirStored) != 0, level != 0);
        EXPECT_EQ(V(h.topCount), 2u);
        EXPECT_EQ(V(h.topSize), 2 * DIRENTRY_SIZE + 20);
        ASSERT_TRUE(b.AddBackupHdr());
        int main = b.GetCurrentVolume() - 1;

        CBakFile r;
        Open(r, main);
        CDirFile copy;
        ASSERT_TRUE(copy.Create());
        ASSERT_TRUE(r.GetDirArea(copy));
        EXPECT_EQ(copy.GetFileSize(), content.size());
        std::string back(content.size(), '\0');
        // SetFilePointer returns the new position, so 0 means success here. The rewind is needed
        // because the handle need not stand at the start after the copy.
        ASSERT_TRUE(SetFilePointer(copy.GetHandle(), 0, nullptr, FILE_BEGIN) == 0);
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(copy.GetHandle(), back.data(), (DWORD)back.size(), &got, nullptr));
        EXPECT_EQ(back, content);

        // GetDirArea does not create the temporary file itself: without Create before it, it fails
        // with its own error code.
        CDirFile none;
        EXPECT_FALSE(r.GetDirArea(none));
        EXPECT_EQ(GetLastError(), (DWORD)ERR_DIRFILE_NOT_OPEN);
    }
}

// The 256-byte limit also holds at the highest level tested, and a raw block adds nothing to the
// stream but its header and tail.
TEST_F(BakFileTest, StoredRaw256ByteFileAtHighCompression) {
    CBakFile b;
    Begin(b, 2);
    std::string bytes = text_bytes(256);
    DirEntry e = Source("f256.txt", bytes);
    ASSERT_TRUE(b.AppendFile(SrcPath("f256.txt"), e));
    EXPECT_EQ(V(e.attributes) & ARC_ATTR_DEFLATED, 0u);
    EXPECT_EQ(V(e.stored), 0u);
    EXPECT_EQ(b.GetStreamCount(), BLKHDR_SIZE + 256u + BLKTAIL_SIZE);
    int main = End(b);
    // The data lies in the volume as it is.
    EXPECT_EQ(testkit::read_file(VolumeHost(main)).substr(VOLHDR_SIZE + V(e.offset), 256), bytes);
    CBakFile r;
    Open(r, main);
    EXPECT_EQ(Restore(r, e), bytes);
}

// ---- the no-compress list ----

class ComprFileTypeTest : public ::testing::Test {
protected:
    // The program folder is global state, so it is saved and pointed at an empty temporary folder.
    // Without a Settings.ini there, the built-in lists apply. TearDown puts the old path back for
    // the tests that follow.
    void SetUp() override {
        m_saved = g_strAppPath;
        QorLangReset(win(m_prog.path()) + u"\\");
    }
    void TearDown() override { QorLangReset(m_saved.c_str()); }
    testkit::TempDir m_prog;
    std::u16string m_saved;
};

TEST_F(ComprFileTypeTest, BuiltInListsAndTheListString) {
    // An index above 4 is taken as 4, so 9 gives the last list.
    EXPECT_EQ(CBakFile::GetComprFileType(9, TRUE).str(), u"chm.wim.gho");
    EXPECT_EQ(CBakFile::GetComprFileType(4, FALSE).str(), u"chm.wim.gho");
    EXPECT_EQ(CBakFile::GetComprFileType(1, FALSE).str(), u"au.aif.wma.mpa.mp3.ra.ram.cda");
    CBakFile b;
    std::u16string expect = u".";
    // Dots also enclose the joined string, so the first and last extensions have a dot on both
    // sides like the others.
    for (UINT i = 0; i < 5; ++i) expect += std::u16string(CBakFile::BuiltInComprFileType(i)) + u".";
    EXPECT_EQ(b.GetNoCompressList().str(), expect);
    struct Case {
        const WCHAR* name;
        bool listed;
    };
    // Whole extensions are matched without regard to case: "a.mp" does not match through "mp3" or
    // "mp4", and a bare "mp4" has no extension at all.
    const Case cases[] = {{u"movie.MP4", true}, {u"archive.zip.bak", false}, {u"a.7z", true},
                          {u"x.gho", true},     {u"noext", false},           {u"mp4", false},
                          {u"a.mp", false},     {u"photo.JPG", true}};
    for (const Case& c : cases) EXPECT_EQ(b.IsNoCompress(c.name) != FALSE, c.listed) << narrow(c.name);
}

TEST_F(ComprFileTypeTest, ConfiguredListsAreTrimmed) {
    // Covers a list with spaces and dots around it, a plain one and an empty one. Trimming works
    // at the ends only, so the dot inside ".jpg.png." stays as the separator.
    testkit::write_file(m_prog.file("Settings.ini"),
                        "[ComprFileType]\r\nFileType2=  .jpg.png.  \r\nFileType4=iso\r\nFileType0=\r\n");
    EXPECT_EQ(CBakFile::GetComprFileType(2, FALSE).str(), u"jpg.png");
    EXPECT_EQ(CBakFile::GetComprFileType(2, TRUE).str(), u"jpg.jpge.jp2.gif.png.pcx.tif.tiff");
    EXPECT_EQ(CBakFile::GetComprFileType(0, FALSE).str(), CBakFile::BuiltInComprFileType(0));
    CBakFile b;
    EXPECT_TRUE(b.IsNoCompress(u"a.PNG"));
    // A configured list replaces the built-in one of the same index instead of adding to it: "gif"
    // and "gho" are gone, while "mkv" comes from a list that Settings.ini does not change.
    EXPECT_FALSE(b.IsNoCompress(u"a.gif"));
    EXPECT_TRUE(b.IsNoCompress(u"a.iso"));
    EXPECT_FALSE(b.IsNoCompress(u"a.gho"));
    EXPECT_TRUE(b.IsNoCompress(u"a.mkv"));
}

// ---- locked files and the shadow copy ----

class LockedFileTest : public BakFileTest {
protected:
    void SetUp() override {
        m_c = m_pc.add_drive('C', "fixed", true);
        m_d = m_pc.add_drive('D');
        m_pc.install();
        // System facts are cached, so the cache is cleared once the virtual PC is installed and
        // again in TearDown. Otherwise one test could see another's machine.
        QorSysResetCache();
    }
    void TearDown() override { QorSysResetCache(); }
    // A file on a drive, held open without sharing so that the backup cannot open it.
    HANDLE Lock(const std::string& host, const CString& path, const std::string& bytes) {
        testkit::write_file(host, bytes);
        // Share mode 0 makes later opens for reading fail with ERROR_SHARING_VIOLATION. The caller
        // owns the handle and has to close it.
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    }
    DirEntry EntryAt(const CString& path) {
        // Attributes can be queried while the file is locked, as this needs no read access to its
        // data. This is how a backup can list a file that it then fails to open.
        WIN32_FILE_ATTRIBUTE_DATA a{};
        EXPECT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &a));
        DirEntry e{};
        e.dataVolume = ARC_DATA_HERE;
        e.attributes = a.dwFileAttributes;
        e.size = a.nFileSizeLow;
        return e;
    }

    testkit::VirtualPC m_pc;
    std::string m_c, m_d;
};

TEST_F(LockedFileTest, ShadowCopyIsTriedOncePerDriveThenTheOwnerIsAsked) {
    TestOwner owner;
    CBakFile b(&owner);
    Begin(b, 1);
    std::string bytes = text_bytes(5000);
    HANDLE lock = Lock(m_c + "/a.txt", u"C:\\a.txt", bytes);
    DirEntry e = EntryAt(u"C:\\a.txt");
    // Retry once the lock is gone.
    owner.retry = [&](int, const WCHAR*) {
        CloseHandle(lock);
        lock = INVALID_HANDLE_VALUE;
        return TRUE;
    };
    ASSERT_TRUE(b.AppendFile(u"C:\\a.txt", e));
    // The letter is kept although the shadow copy failed. It marks the drive as already tried,
    // which spares later locked files the same attempt and message.
    EXPECT_EQ(b.GetVssLetter(), u'C');
    // Drive C: has no volume behind it here: the shadow copy fails and is reported.
    std::vector<std::u16string> errors = owner.texts(NOTIFY_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(u"Volume Shadow Service is not supported for drive C:(", 0), 0u)
        << narrow(errors[0]);
    ASSERT_EQ(owner.questions.size(), 1u);
    EXPECT_EQ(owner.questions[0].textIndex, STR_OPEN_FILE_FAIL);
    EXPECT_EQ(owner.questions[0].arg, u"C:\\a.txt");
    // The question carries the error of the original open, not that of the failed shadow copy.
    EXPECT_EQ(owner.questions[0].lastError, (DWORD)ERROR_SHARING_VIOLATION);

    // A second locked file on C: does not try again; the answer "no" fails the file only.
    HANDLE lock2 = Lock(m_c + "/b.txt", u"C:\\b.txt", bytes);
    DirEntry e2 = EntryAt(u"C:\\b.txt");
    owner.retry = nullptr;
    EXPECT_FALSE(b.AppendFile(u"C:\\b.txt", e2));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(b.WriteFailed());
    // Still one message but a second question: the failed drive is remembered, while the owner is
    // asked for each file.
    EXPECT_EQ(owner.texts(NOTIFY_ERROR).size(), 1u);
    EXPECT_EQ(owner.questions.size(), 2u);

    // A locked file on D: replaces the C: state with one for D:.
    HANDLE lock3 = Lock(m_d + "/c.txt", u"D:\\c.txt", bytes);
    DirEntry e3 = EntryAt(u"D:\\c.txt");
    // Only one drive is remembered at a time, so D: gets its own attempt and a second error
    // message.
    EXPECT_FALSE(b.AppendFile(u"D:\\c.txt", e3));
    EXPECT_EQ(b.GetVssLetter(), u'D');
    errors = owner.texts(NOTIFY_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[1].find(u"drive D:("), std::u16string::npos);
    CloseHandle(lock2);
    CloseHandle(lock3);

    b.CloseVss();
    EXPECT_EQ(b.GetVssLetter(), 0);
    int main = End(b);
    CBakFile r;
    Open(r, main);
    // The two refused files did not harm the archive, and the file opened on retry restores in
    // full.
    EXPECT_EQ(Restore(r, e), bytes);
}

TEST_F(LockedFileTest, WithoutAnOwnerALockedFileFails) {
    CBakFile b;
    Begin(b, 1);
    HANDLE lock = Lock(m_d + "/x.txt", u"D:\\x.txt", "locked");
    DirEntry e = EntryAt(u"D:\\x.txt");
    // With nobody to ask, the sharing violation is returned at once. The entry can be used again,
    // as the same call succeeds after the lock is closed.
    EXPECT_FALSE(b.AppendFile(u"D:\\x.txt", e));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(lock);
    EXPECT_TRUE(b.AppendFile(u"D:\\x.txt", e));
}

TEST_F(LockedFileTest, NoShadowCopyUnderWindows2000) {
    m_pc.set("Windows", "Version", "5.0.2195");
    m_pc.install();
    QorSysResetCache();
    ASSERT_TRUE(QorOsIs2000());
    TestOwner owner;
    CBakFile b(&owner);
    // Refused before any attempt: no message is sent and no letter is kept, unlike a shadow copy
    // that was tried and failed.
    EXPECT_FALSE(b.OpenVssVolume(u'C'));
    EXPECT_EQ(b.GetVssLetter(), 0);
    EXPECT_TRUE(owner.messages.empty());
}

// ---- locked files read from the copy's files ----

// Why an NTFS copy cannot be mounted here ("" when it can).
std::string NoFuse() {
    // Both the FUSE device and the ntfs-3g program are required. The returned text becomes the
    // reason shown for a skipped test.
    if (!fs::exists("/dev/fuse")) return "no /dev/fuse here";
    if (!fs::exists("/usr/bin/ntfs-3g") && !fs::exists("/bin/ntfs-3g")) return "ntfs-3g is not installed";
    return "";
}

// Files written into the NTFS partition of a disk image (taken out, changed with ntfscp, put back).
void NtfsPut(const std::string& image, const fixtures::Part& p, const std::string& work,
             const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string part = work + "/part.img", src = work + "/put.bin";
    // Start and length are counted in sectors of 512 bytes and turned into bytes for dd: a start
    // of 2048 would give 1048576. The skip_bytes and count_bytes flags make dd read them as bytes
    // although it copies in 64K blocks.
    const std::string at = std::to_string(p.start * 512), size = std::to_string(p.sectors * 512);
    ASSERT_EQ(fixtures::run({"dd", "if=" + image, "of=" + part, "bs=64K", "iflag=skip_bytes,count_bytes",
                             "skip=" + at, "count=" + size, "conv=sparse", "status=none"}),
              0);
    for (const auto& [dest, bytes] : files) {
        testkit::write_file(src, bytes);
        std::string out;
        ASSERT_EQ(fixtures::run({"ntfscp", "-q", "-f", part, src, dest}, &out), 0) << out;
    }
    // notrunc keeps the partitions behind this one, which dd would otherwise cut off. The sparse
    // option is left out on purpose of correctness: skipping zero blocks here would leave old data
    // in the image.
    ASSERT_EQ(fixtures::run({"dd", "if=" + part, "of=" + image, "bs=64K", "oflag=seek_bytes", "seek=" + at,
                             "conv=notrunc", "status=none"}),
              0);
    fs::remove(part);
}

// C: is the system disk's NTFS partition and D: the data disk's FAT32 one; their letters' folders hold
// the files that the backup finds and cannot open. The copy of C: shows its files; one of D: cannot.
class ShadowFileTest : public LockedFileTest {
protected:
    // Replaces the base SetUp instead of calling it, because these drives need disk images with
    // real partitions behind them. The inherited TearDown still clears the cache.
    void SetUp() override {
        m_system = fixtures::add_disk(m_pc, 0, fixtures::Image::System);
        m_c = fixtures::add_volume(m_pc, 'C', 0, 1, true);
        fixtures::add_disk(m_pc, 1, fixtures::Image::Mbr);
        m_d = fixtures::add_volume(m_pc, 'D', 1, 1);
        m_pc.install();
        QorSysResetCache();
    }
    // Shadow copies left in the machine's state folder.
    size_t Copies() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(m_pc.root()))
            n += e.path().filename().string().rfind("shadowcopy-", 0) == 0;
        return n;
    }

    std::string m_system;
    testkit::TempDir m_work;
};

TEST_F(ShadowFileTest, LockedFileOnNtfsIsReadFromTheShadowCopy) {
    if (!NoFuse().empty()) GTEST_SKIP() << NoFuse();
    // The volume's data (what the copy holds) and the letter's files differ, so the archive tells
    // which was read; the sizes agree, as the directory walk recorded them.
    const std::string small = random_bytes(200, 7), big = text_bytes(100000);
    // The asserts inside NtfsPut only leave that function, so this wrapper is needed to stop the
    // test when the image could not be prepared.
    ASSERT_NO_FATAL_FAILURE(NtfsPut(m_system, fixtures::facts(fixtures::Image::System).parts[0],
                                    m_work.path(),
                                    {{"Users/Public/small.bin", small}, {"Users/Public/big.log", big}}));
    // The letter's folder is separate from the disk image, so the path has to be created there as
    // well before Lock can write into it.
    fs::create_directories(m_c + "/Users/Public");
    HANDLE lock1 =
        Lock(m_c + "/Users/Public/small.bin", u"C:\\Users\\Public\\small.bin", random_bytes(200, 8));
    HANDLE lock2 =
        Lock(m_c + "/Users/Public/big.log", u"C:\\Users\\Public\\big.log", std::string(100000, 'x'));
    DirEntry e1 = EntryAt(u"C:\\Users\\Public\\small.bin");
    DirEntry e2 = EntryAt(u"C:\\Users\\Public\\big.log");

    TestOwner owner;
    CBakFile b(&owner);
    Begin(b, 1);
    ASSERT_TRUE(b.AppendFile(u"C:\\Users\\Public\\small.bin", e1));
    ASSERT_TRUE(b.AppendFile(u"C:\\Users\\Public\\big.log", e2));
    // 200 bytes stay raw and 100000 are deflated, so both ways of storing read from the shadow
    // copy.
    EXPECT_FALSE(e1.attributes & ARC_ATTR_DEFLATED);
    EXPECT_TRUE(e2.attributes & ARC_ATTR_DEFLATED);
    EXPECT_TRUE(owner.questions.empty());
    EXPECT_TRUE(owner.texts(NOTIFY_ERROR).empty());
    // One copy serves both files.
    std::vector<std::u16string> info = owner.texts(NOTIFY_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], u"Volume Shadow Service started for drive C: successfully");
    EXPECT_EQ(b.GetVssText().str().rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);
    EXPECT_EQ(Copies(), 2u); // the copy and the folder of its files
    // CloseVss removes the copy and its folder of files. Both locks are still held, so the copy's
    // life does not depend on them.
    b.CloseVss();
    EXPECT_EQ(Copies(), 0u);
    CloseHandle(lock1);
    CloseHandle(lock2);

    int main = End(b);
    CBakFile r;
    Open(r, main);
    // The restored bytes equal those put into the volume, not the locked files' own, which proves
    // that the data came from the shadow copy.
    EXPECT_EQ(Restore(r, e1), small);
    EXPECT_EQ(Restore(r, e2), big);
}

TEST_F(ShadowFileTest, LockedFileOnFatFailsAsItsCopyShowsNoFiles) {
    TestOwner owner;
    CBakFile b(&owner);
    Begin(b, 1);
    HANDLE lock = Lock(m_d + "/README.TXT", u"D:\\README.TXT", text_bytes(3000));
    DirEntry e = EntryAt(u"D:\\README.TXT");
    EXPECT_FALSE(b.AppendFile(u"D:\\README.TXT", e));
    // The caller sees the error of the locked file itself, even though making the copy succeeded
    // and opening the file in it failed afterwards.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(b.WriteFailed());
    // The copy was made, but its files cannot be opened: the owner is asked about the file itself.
    std::vector<std::u16string> info = owner.texts(NOTIFY_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], u"Volume Shadow Service started for drive D: successfully");
    ASSERT_EQ(owner.questions.size(), 1u);
    EXPECT_EQ(owner.questions[0].textIndex, STR_OPEN_FILE_FAIL);
    EXPECT_EQ(owner.questions[0].arg, u"D:\\README.TXT");
    EXPECT_EQ(owner.questions[0].lastError, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Copies(), 1u); // no folder of files
    b.CloseVss();
    EXPECT_EQ(Copies(), 0u);
    CloseHandle(lock);
}

} // namespace
