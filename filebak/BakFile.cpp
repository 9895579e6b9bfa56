// One file's data into and out of a backup's stream.
#include "BakFile.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorLang.h"
#include "QorPub.h"
#include "QorSys.h"
#include "QorVss.h"
#include <zlib.h>

namespace {

// The position of a list is its type group, matching the settings keys FileType0 to FileType4. The
// lists carry no dot at either end; the CBakFile constructor adds those when it joins them.
const WCHAR* const kBuiltInTypes[5] = {
    u"avi.asf.wmv.vob.rm.rmvb.qt.mov.mp4.mpe.mpg.mpeg.mkv.flv.3gp",
    u"au.aif.wma.mpa.mp3.ra.ram.cda",
    u"jpg.jpge.jp2.gif.png.pcx.tif.tiff",
    u"rar.zip.cab.7z.gz.gzip.ace.arj.bz2.bzip2.tbz.tb2.lzh.tgz",
    u"chm.wim.gho",
};

// Both null and INVALID_HANDLE_VALUE mean "read and check only": the extraction methods then skip
// the write but still count and checksum the data.
BOOL IsNoTarget(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

// ---- zlib streams ----

CDeflate::CDeflate() : m_z(std::make_unique<z_stream_s>()) {}

CDeflate::~CDeflate() {
    End();
}

// Can be called again on a used object: End releases the old stream first, and the zeroed
// structure makes zlib use its default allocators. After a failure m_init stays false, so End will
// not touch a stream that was never set up.
BOOL CDeflate::Initialize(int level) {
    End();
    *m_z = z_stream_s{};
    if (deflateInit(m_z.get(), level) != Z_OK) return FALSE;
    m_init = true;
    return TRUE;
}

// zlib keeps the pointer and does not copy the bytes, so the buffer must stay unchanged until
// Deflate has consumed it. The cast is needed because next_in may be declared non-const; deflate
// does not write to its input.
void CDeflate::SetInput(const BYTE* data, DWORD bytes) {
    m_z->next_in = const_cast<Bytef*>(data);
    m_z->avail_in = bytes;
}

// Each call starts with a fresh output window, so produced counts this call alone. A completely
// filled window means zlib may hold more output, and the caller has to call again before it
// supplies new input. The zlib code is returned unchanged, including Z_BUF_ERROR.
int CDeflate::Deflate(int flush, BYTE* out, DWORD outBytes, DWORD* produced) {
    m_z->next_out = out;
    m_z->avail_out = outBytes;
    int r = deflate(m_z.get(), flush);
    *produced = outBytes - m_z->avail_out;
    return r;
}

DWORD CDeflate::AvailIn() const {
    return m_z->avail_in;
}

// m_init makes this harmless before Initialize and on repeated calls.
void CDeflate::End() {
    if (m_init) deflateEnd(m_z.get());
    m_init = false;
}

CInflate::CInflate() : m_z(std::make_unique<z_stream_s>()) {}

CInflate::~CInflate() {
    End();
}

BOOL CInflate::Initialize() {
    End();
    *m_z = z_stream_s{};
    if (inflateInit(m_z.get()) != Z_OK) return FALSE;
    m_init = true;
    return TRUE;
}

void CInflate::SetInput(const BYTE* data, DWORD bytes) {
    m_z->next_in = const_cast<Bytef*>(data);
    m_z->avail_in = bytes;
}

// Same contract as CDeflate::Deflate: produced covers this call alone, and a full window calls for
// another round with the same input.
int CInflate::Inflate(BYTE* out, DWORD outBytes, DWORD* produced) {
    m_z->next_out = out;
    m_z->avail_out = outBytes;
    int r = inflate(m_z.get(), Z_NO_FLUSH);
    *produced = outBytes - m_z->avail_out;
    return r;
}

DWORD CInflate::AvailIn() const {
    return m_z->avail_in;
}

void CInflate::End() {
    if (m_init) inflateEnd(m_z.get());
    m_init = false;
}

// ---- compression settings ----

const WCHAR* CBakFile::BuiltInComprFileType(UINT index) {
    // An index above 4 yields the last list instead of reading past the table.
    return kBuiltInTypes[index > 4 ? 4 : index];
}

CString CBakFile::SettingsPath() {
    return CString(g_strAppPath) + u"Settings.ini";
}

// With builtIn FALSE the user's setting wins, and an empty one falls back to the built-in list.
// Dots and white space at the ends are trimmed so that lists can be joined with single dots:
// ".zip.rar. " becomes "zip.rar".
CString CBakFile::GetComprFileType(UINT index, BOOL builtIn) {
    if (index > 4) index = 4;
    CString list;
    if (!builtIn) {
        CQorCfg cfg(SettingsPath());
        CString key(qor_format(u"FileType%u", index));
        cfg.GetStringValue(u"ComprFileType", key, list, u"");
    }
    if (list.IsEmpty()) list = BuiltInComprFileType(index);
    list.Trim(u". \t\r\n");
    return list;
}

// ---- CBakFile ----

CBakFile::CBakFile(IQorArcOwner* owner) : CVolFile(owner), m_buffer(new BYTE[BUFFER_SIZE]) {
    // Joins the five lists into one string with a dot on both sides of every extension, such as
    // ".avi.asf" through to ".gho.". The settings are read here once, so later changes to them do
    // not affect this object.
    for (UINT n = 0; n < 5; ++n) m_noCompress += u"." + GetComprFileType(n, FALSE);
    m_noCompress += u".";
}

CBakFile::~CBakFile() {
    CloseVss();
}

BOOL CBakFile::IsNoCompress(const WCHAR* fileName) const {
    return QorFindExtName(m_noCompress, fileName);
}

// Keeps one shadow copy at a time and remembers the outcome for its drive letter. Asking again for
// the same letter returns the stored result, even a failure, without a new attempt or a second
// message. A different letter ends the current shadow copy first, so files opened through it
// should be closed by then.
BOOL CBakFile::OpenVssVolume(WCHAR letter) {
    if (QorOsIs2000()) return Fail(ERROR_NOT_SUPPORTED);
    letter = qor_upcase(letter);
    if (m_vssLetter && letter == m_vssLetter) {
        if (!m_vssResult) SetLastError(ERROR_NOT_SUPPORTED);
        return m_vssResult;
    }
    CloseVss();
    CString text;
    m_vssResult = QorStartVss(letter, text);
    m_vssLetter = letter;
    // The text has two meanings: after success it is the path prefix that OpenSource puts in place
    // of the drive, after failure it is the reason shown to the user.
    m_vssText = text;
    if (m_vssResult) {
        if (m_owner)
            m_owner->NotifyText(
                NOTIFY_INFO,
                CString(qor_format(qor_runtime_format(m_owner->GetText(STR_CREATE_VSS_DONE)), letter)));
    } else {
        SetLastError(ERROR_NOT_SUPPORTED);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create vss failed, Drive=%c: Result=%s", letter,
                  text.GetString());
        if (m_owner)
            m_owner->NotifyText(
                NOTIFY_ERROR, CString(qor_format(qor_runtime_format(m_owner->GetText(STR_CREATE_VSS_FAILED)),
                                                 letter, text.GetString())));
        // Set again because the trace and the message above may have changed the last error.
        SetLastError(ERROR_NOT_SUPPORTED);
    }
    return m_vssResult;
}

void CBakFile::CloseVss() {
    // The letter, not the result, decides: QorStopVss also runs after a start that failed.
    if (m_vssLetter) QorStopVss();
    m_vssLetter = 0;
    m_vssResult = FALSE;
    m_vssText.Empty();
}

// Tries the live file first, then the same file in a shadow copy of its drive, and finally asks
// the owner whether to repeat both. Sharing allows other readers only, so a file that another
// process holds open for writing fails the first attempt and takes the shadow route. Without an
// owner there is no question and the first failure is final.
HANDLE CBakFile::OpenSource(const WCHAR* path) {
    for (;;) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD e = GetLastError();
        // Only paths of the form "C:\..." qualify; a network path starting with two backslashes
        // has no drive letter and goes straight to the question. Testing path[0] first keeps an
        // empty path from being read past its end.
        if (path[0] && path[1] == u':' && OpenVssVolume(path[0])) {
            // Skips the letter and colon: for "C:\data\a.txt" the prefix is followed by
            // "\data\a.txt".
            CString shadow = m_vssText + (path + 2);
            h = CreateFileW(shadow, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h != INVALID_HANDLE_VALUE) return h;
        }
        // The question names why the file itself could not be opened.
        SetLastError(e);
        if (!m_owner || !m_owner->NotifyRetry(STR_OPEN_FILE_FAIL, path)) {
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
    }
}

// Writes one file as block header, data and block tail, and records the data's place, CRC and
// stored size in the entry. The caller must have set entry.size and entry.attributes. An entry
// that already has a data volume, or whose size is 0, succeeds without anything being written.
BOOL CBakFile::AppendFile(const WCHAR* path, DirEntry& entry) {
    if (entry.dataVolume >= 0) return TRUE;
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    WIN32_FIND_DATAW fd;
    // The lookup supplies the attributes before the file is opened, and also the long and short
    // names for the block header.
    HANDLE find = FindFirstFileW(path, &fd);
    if (find == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"File %s not found", path);
        return FALSE;
    }
    FindClose(find);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"File is a reparse point");
        return FALSE;
    }
    // Folders, pipes, sockets and devices have no data to store (opening a pipe would wait for a writer).
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"File %s is not a regular file", path);
        return FALSE;
    }
    if (entry.size == 0) return TRUE;

    // The flag is decided afresh here, whatever the entry held before. Deflate is used only if the
    // backup compresses at all, the file is larger than ARC_RAW_FILE_MAX and its extension is not
    // in the no-compress list. This must precede the header, which stores a copy of the flags.
    entry.attributes &= ~ARC_ATTR_DEFLATED;
    if (m_volHdr.compressLevel != 0 && entry.size > ARC_RAW_FILE_MAX && !IsNoCompress(fd.cFileName))
        entry.attributes |= ARC_ATTR_DEFLATED;

    HANDLE src = OpenSource(path);
    if (src == INVALID_HANDLE_VALUE) return FALSE;

    BlkHdr hdr{};
    hdr.magic = BLKHDR_MAGIC;
    hdr.flags = entry.attributes;
    ArcBlockName(hdr, fd.cAlternateFileName, fd.cFileName);
    if (!Write(&hdr, BLKHDR_SIZE)) {
        DWORD e = GetLastError();
        CloseHandle(src);
        SetLastError(e);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write BlkHdr failed");
        return FALSE;
    }

    // Taken after the header is written, so the offset points at the first data byte. GetFile
    // seeks there and reads data at once, without skipping a header.
    entry.offset = m_count;
    entry.crc = 0;
    entry.stored = 0;
    BOOL ok =
        (entry.attributes & ARC_ATTR_DEFLATED) ? AddCompressFile(src, entry) : AddUncompressFile(src, entry);
    // Saved because CloseHandle may replace the error that the transfer left.
    DWORD e = GetLastError();
    CloseHandle(src);
    if (!ok) {
        SetLastError(e);
        return FALSE;
    }

    // CRC and stored size are known only once the data has gone out, hence a tail instead of
    // header fields. For uncompressed data stored is 0.
    BlkTail tail{};
    tail.crc = entry.crc;
    tail.stored = entry.stored;
    tail.magic = BLKTAIL_MAGIC;
    if (!Write(&tail, BLKTAIL_SIZE)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write BlkTail failed");
        return FALSE;
    }
    return TRUE;
}

// Reads from the source's current position and writes one complete zlib stream. The shared buffer
// is split into an input and an output half, so BUFFER_SIZE must be at least twice HALF_SIZE. The
// entry's CRC and stored size are set only on success; the CRC covers the plain data, not the
// compressed bytes.
BOOL CBakFile::AddCompressFile(HANDLE source, DirEntry& entry) {
    CDeflate z;
    // Setting 2 selects zlib level 9; every other setting that gets here uses level 6.
    if (!z.Initialize(m_volHdr.compressLevel == 2 ? 9 : 6)) {
        SetLastError(ERR_INIT_DEF);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Init deflate failed");
        return FALSE;
    }
    BYTE* in = m_buffer.get();
    BYTE* out = in + HALF_SIZE;
    DWORD crc = entry.crc;
    UINT64 done = 0;
    UINT64 stored = 0;
    for (;;) {
        if (IsAborted()) return Fail(ERROR_CANCELLED);
        // Exactly the recorded size goes in, so that size, CRC-32 and data agree even when the file grows.
        UINT64 left = entry.size - done;
        DWORD want = left < HALF_SIZE ? (DWORD)left : HALF_SIZE;
        DWORD got = 0;
        if (want && !ReadFile(source, in, want, &got, nullptr)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read data failed");
            return FALSE;
        }
        if (got < want) {
            // The file became shorter than recorded.
            SetLastError(ERROR_HANDLE_EOF);
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read data failed");
            return FALSE;
        }
        done += got;
        // Progress counts plain bytes, so it adds up to the file size however well the data
        // compresses.
        Progress(got);
        crc = ArcCrc32(crc, in, got);
        // The last chunk already carries Z_FINISH. A file of HALF_SIZE + 100 bytes takes two
        // rounds: a full one with Z_NO_FLUSH, then 100 bytes with Z_FINISH. An empty source makes
        // one round with no input and still yields a valid stream.
        const int flush = done >= entry.size ? Z_FINISH : Z_NO_FLUSH;
        z.SetInput(in, got);
        int r;
        DWORD produced;
        do {
            r = z.Deflate(flush, out, HALF_SIZE, &produced);
            // Z_BUF_ERROR only says that no progress was possible, which happens when the previous
            // call filled the output exactly and left nothing pending.
            if (r < 0 && r != Z_BUF_ERROR) {
                SetLastError(ERR_DEFLATE);
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Deflate data failed, Ret=%d", r);
                return FALSE;
            }
            if (produced) {
                if (!Write(out, produced)) {
                    QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write data failed");
                    return FALSE;
                }
                stored += produced;
            }
        } while (produced == HALF_SIZE && r != Z_STREAM_END);
        if (r == Z_STREAM_END) break;
        // All input was given and the output window was not full, yet the stream did not end, so
        // another round could not complete it.
        if (flush == Z_FINISH) {
            SetLastError(ERR_DEFLATE);
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Deflate data failed, Ret=%d", r);
            return FALSE;
        }
    }
    entry.crc = crc;
    entry.stored = stored;
    return TRUE;
}

// Uses the whole buffer, as no second half is needed. Short reads are accepted and the loop goes
// on; only a read of 0 bytes before the recorded size is reached counts as a shortened file.
BOOL CBakFile::AddUncompressFile(HANDLE source, DirEntry& entry) {
    BYTE* buf = m_buffer.get();
    DWORD crc = entry.crc;
    UINT64 done = 0;
    while (done < entry.size) {
        if (IsAborted()) return Fail(ERROR_CANCELLED);
        UINT64 left = entry.size - done;
        DWORD want = left < BUFFER_SIZE ? (DWORD)left : BUFFER_SIZE;
        DWORD got = 0;
        if (!ReadFile(source, buf, want, &got, nullptr)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read data failed");
            return FALSE;
        }
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read data failed");
            return FALSE;
        }
        if (!Write(buf, got)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write data failed");
            return FALSE;
        }
        crc = ArcCrc32(crc, buf, got);
        done += got;
        Progress(got);
    }
    entry.crc = crc;
    // 0 marks data without a compressed size; GetUncompressFile goes by entry.size instead.
    entry.stored = 0;
    return TRUE;
}

// Extracts an entry to target, or merely verifies it if there is no target. The CRC is compared
// after the last byte has been written, so on FALSE the target may already hold partial or wrong
// data and the caller must not keep it as a good file.
BOOL CBakFile::GetFile(const DirEntry& entry, HANDLE target) {
    if (!ArcFileEntryFit(entry, m_bakHdr.commentBytes, m_bakHdr.streamSize)) {
        SetLastError(ERR_FILE_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"File entry error");
        return FALSE;
    }
    if (!Seek(entry.offset)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek failed");
        return FALSE;
    }
    DWORD crc = 0;
    BOOL ok = (entry.attributes & ARC_ATTR_DEFLATED) ? GetCompressFile(entry, target, crc)
                                                     : GetUncompressFile(entry, target, crc);
    if (!ok) return FALSE;
    if (crc != entry.crc) {
        SetLastError(ERROR_CRC);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"CRC error");
        return FALSE;
    }
    return TRUE;
}

BOOL CBakFile::GetCompressFile(const DirEntry& entry, HANDLE target, DWORD& crc) {
    CInflate z;
    if (!z.Initialize()) {
        SetLastError(ERR_INIT_INF);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Init inflate failed");
        return FALSE;
    }
    BYTE* in = m_buffer.get();
    BYTE* out = in + HALF_SIZE;
    UINT64 remaining = entry.stored;
    UINT64 plain = 0;
    bool ended = false;
    // Stops at the end of the zlib stream or after entry.stored bytes, whichever comes first. The
    // size check after the loop catches a stream that ended too early.
    while (remaining && !ended) {
        if (IsAborted()) return Fail(ERROR_CANCELLED);
        DWORD n = remaining < HALF_SIZE ? (DWORD)remaining : HALF_SIZE;
        if (!Read(in, n)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read data failed");
            return FALSE;
        }
        remaining -= n;
        z.SetInput(in, n);
        DWORD produced;
        do {
            int r = z.Inflate(out, HALF_SIZE, &produced);
            // Running out of input is normal between chunks; the next Read supplies more.
            if (r == Z_BUF_ERROR) r = Z_OK;
            if (r != Z_OK && r != Z_STREAM_END) {
                SetLastError(ERR_INFLATE);
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Inflate data failed, Ret=%d", r);
                return FALSE;
            }
            // Never more than the entry's size reaches the target.
            if (produced > entry.size - plain) {
                // Checked before the write and before plain grows, so plain never passes
                // entry.size and the subtraction cannot wrap. With size 1000 and 900 bytes done, a
                // piece of 101 bytes is refused.
                SetLastError(ERR_INFLATE);
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Inflated data exceeds the file size");
                return FALSE;
            }
            if (produced) {
                if (!IsNoTarget(target) && !ArcWriteExact(target, out, produced)) {
                    QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write data failed");
                    return FALSE;
                }
                crc = ArcCrc32(crc, out, produced);
                plain += produced;
                Progress(produced);
            }
            if (r == Z_STREAM_END) ended = true;
        } while (produced == HALF_SIZE && !ended);
    }
    if (plain != entry.size) {
        SetLastError(ERR_INFLATE);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Inflated data is shorter than the file size");
        return FALSE;
    }
    return TRUE;
}

BOOL CBakFile::GetUncompressFile(const DirEntry& entry, HANDLE target, DWORD& crc) {
    BYTE* buf = m_buffer.get();
    UINT64 remaining = entry.size;
    while (remaining) {
        if (IsAborted()) return Fail(ERROR_CANCELLED);
        DWORD n = remaining < BUFFER_SIZE ? (DWORD)remaining : BUFFER_SIZE;
        if (!Read(buf, n)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read data failed");
            return FALSE;
        }
        if (!IsNoTarget(target) && !ArcWriteExact(target, buf, n)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write data failed");
            return FALSE;
        }
        crc = ArcCrc32(crc, buf, n);
        remaining -= n;
        Progress(n);
    }
    return TRUE;
}

// Stores the directory file as a data area without block header or tail; its place, sizes and CRC
// go into m_bakHdr instead. Those fields change only after the whole area has been written.
BOOL CBakFile::AddDirArea(CDirFile& dir, const CDirCursor& top) {
    HANDLE h = dir.GetHandle();
    DirEntry e{};
    LARGE_INTEGER zero{}, end{};
    // Moving to the end yields the size; the rewind that follows is needed because the Add methods
    // read from the current position.
    if (!SetFilePointerEx(h, zero, &end, FILE_END)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek end failed");
        return FALSE;
    }
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek begin failed");
        return FALSE;
    }
    e.size = (UINT64)end.QuadPart;
    // The header keeps both sizes as DWORD, so the largest accepted directory is 4294967294 bytes
    // and the casts below lose nothing.
    if (e.size >= 0xFFFFFFFFu) {
        SetLastError(ERR_DIR_TOO_MANY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Directory data too large");
        return FALSE;
    }
    // Neither ARC_RAW_FILE_MAX nor an extension matters here: the compression setting alone
    // decides. GetDirArea derives the flag from the same setting, so the two must stay in step.
    if (m_volHdr.compressLevel != 0) e.attributes = ARC_ATTR_DEFLATED;
    if (m_owner) m_owner->NotifyText(NOTIFY_STATUS, m_owner->GetText(STR_DIR_DATA));
    e.offset = m_count;
    e.crc = 0;
    BOOL ok = (e.attributes & ARC_ATTR_DEFLATED) ? AddCompressFile(h, e) : AddUncompressFile(h, e);
    if (!ok) return FALSE;
    // Needs its own check because deflate can make incompressible data slightly larger than its
    // source.
    if (e.stored > 0xFFFFFFFFu) {
        SetLastError(ERR_DIR_TOO_MANY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Directory data too large");
        return FALSE;
    }
    m_bakHdr.topCount = top.count;
    m_bakHdr.topSize = top.size;
    m_bakHdr.dirCrc = e.crc;
    m_bakHdr.dirOffset = e.offset;
    m_bakHdr.dirSize = (DWORD)e.size;
    m_bakHdr.dirStored = (DWORD)e.stored;
    return TRUE;
}

BOOL CBakFile::GetDirArea(CDirFile& dir) {
    // GetFile treats a null or invalid handle as a mere check, so a closed directory file has to
    // be refused here.
    if (!dir.IsOpen()) return Fail(ERR_DIRFILE_NOT_OPEN);
    // Rebuilds from m_bakHdr the entry that AddDirArea used, so the directory passes through the
    // same range and CRC checks as a file.
    DirEntry e{};
    e.offset = m_bakHdr.dirOffset;
    e.size = m_bakHdr.dirSize;
    e.stored = m_bakHdr.dirStored;
    e.crc = m_bakHdr.dirCrc;
    e.attributes = m_volHdr.compressLevel != 0 ? ARC_ATTR_DEFLATED : 0;
    return GetFile(e, dir.GetHandle());
}
