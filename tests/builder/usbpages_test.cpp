// The USB road's pages in the builder's wizard: the stick list, the format page on a whole-disk stick
// (invalid table, format, the new table valid after Back and Next, the build, the installed files and
// the boot from the stick), Abort during a format, and the review checks of a stick with an unsupported
// file system or too little room. Each case runs the
// builder in a child process on a virtual PC of its own; the parent looks at the disk image afterwards.
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "QorPub2.h"
#include "builder_testutil.h"
#include "disk_list.h"
#include "testhook.h"
#include <QAbstractButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <functional>

using namespace buildertest;
namespace hook = qorui::testhook;

namespace {

constexpr uint64_t kSector = 512;

// Lets the wizard's command-UI update run (it enables Next from the page's OnEnableNext).
bool next_enabled(CBuilderWizard* wiz) {
    QApplication::processEvents();
    wiz->OnUpdateCmdUI();
    return wiz->GetDlgItem(ID_WIZNEXT)->isEnabled() && wiz->GetDlgItem(ID_WIZNEXT)->isVisible();
}

// Runs the builder in this process; the handler gets its wizard.
void run_wizard(const std::function<void(CBuilderWizard*)>& handler) {
    run_builder({}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        handler(wiz);
    });
}

// From the welcome page through the media page (USB) to the stick page, which scans the disks once.
void to_stick_page(CBuilderWizard* wiz) {
    click(wiz->GetDlgItem(ID_WIZNEXT));
    click(wiz->m_selMediaPage.GetDlgItem(1025));
    pass(); // the disk-parse dialog ends by itself
    click(wiz->GetDlgItem(ID_WIZNEXT));
    ASSERT_EQ(wiz->GetActivePage(), &wiz->m_selUsbPage);
    ASSERT_TRUE(next_enabled(wiz));
}

// Waits for the format page's worker (a hard limit: the format of a small stick takes seconds).
bool wait_format(CFormatPage& page) {
    return QTest::qWaitFor([&] { return !page.IsFormatting(); }, 120000);
}

std::string read_range(const std::string& path, uint64_t offset, size_t bytes) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string b(bytes, '\0');
    f.read(b.data(), std::streamsize(bytes));
    b.resize(size_t(f.gcount()));
    return b;
}

// The partition table sfdisk reads: the line of partition 1 ("start=..., size=..., type=..., ...").
std::string sfdisk_part1(const std::string& img) {
    std::string out;
    EXPECT_EQ(testkit::run({"sfdisk", "-d", img}, &out), 0) << out;
    EXPECT_EQ(out.find(img + "2 :"), std::string::npos) << out;
    size_t at = out.find(img + "1 : ");
    if (at == std::string::npos) return out;
    std::string line = out.substr(at + img.size() + 4);
    line = line.substr(0, line.find('\n'));
    std::string squeezed;
    for (char c : line)
        if (c != ' ') squeezed += c;
    return squeezed;
}

// A stick PC: the stick image as disk 2, its letter H: mounting its volume on first access.
struct StickPC {
    BuilderPC pc;
    std::string img, folder;
    explicit StickPC(const std::string& image) : img(image) {
        pc.pc().add_disk_path(2, img, "USB", true, "QOR USB STICK");
        folder = fixtures::add_volume(pc.pc(), 'H', 2, -1, false, "removable");
        pc.pc().set("Drives", "H.Mount", "1");
    }
    ~StickPC() { testkit::run({"fusermount3", "-u", "-q", folder}); }
};

// ---- the whole-disk stick: invalid table, format, then valid; the build; the stick boots ----

TEST(UsbPagesChild, WholeDiskStickRoad) {
    BUILDER_CHILD_ONLY();
    run_wizard([](CBuilderWizard* wiz) {
        to_stick_page(wiz);
        auto* list = wiz->m_selUsbPage.m_list;
        ASSERT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(list->topLevelItem(0)->text(0), "Removable Drive(H:)");
        EXPECT_TRUE(list->topLevelItem(0)->text(1).startsWith("QOR USB STICK"));
        EXPECT_TRUE(list->topLevelItem(0)->isSelected());
        EXPECT_EQ(wiz->m_selUsbPage.GetDlgItemText(1077), "Select a USB flash drive from the list");
        ASSERT_TRUE(next_enabled(wiz));
        click(wiz->GetDlgItem(ID_WIZNEXT));
        EXPECT_EQ(theApp.m_cUsbLetter, u'H');

        CFormatPage& page = wiz->m_formatPage;
        ASSERT_EQ(wiz->GetActivePage(), &page);
        EXPECT_EQ(page.GetDlgItemText(1094), QString::fromUtf16(BuilderString(builder::STR_FORMAT_IMPORTANT2)));
        EXPECT_TRUE(page.m_bTableInvalid);
        EXPECT_FALSE(next_enabled(wiz));
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
        EXPECT_EQ(page.GetDlgItemText(1092), "Quick format");
        EXPECT_EQ(page.GetDlgItemText(1097), "Format");
        EXPECT_EQ(page.GetDlgItemText(1096), "Abort");
        EXPECT_FALSE(page.GetDlgItem(1096)->isEnabled());

        answer(IDOK); // the format warning
        click(page.GetDlgItem(1097));
        ASSERT_TRUE(wait_format(page));
        EXPECT_TRUE(page.m_bFormatted);
        EXPECT_EQ(page.m_nError, 0u);
        EXPECT_EQ(page.GetDlgItemText(1094), QString::fromUtf16(BuilderString(builder::STR_FORMAT_IMPORTANT)));
        EXPECT_TRUE(page.GetDlgItem(1097)->isEnabled());
        EXPECT_FALSE(page.GetDlgItem(1096)->isEnabled());
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
        EXPECT_TRUE(wiz->GetDlgItem(IDCANCEL)->isEnabled());
        ASSERT_NE(page.m_pPart, nullptr);
        EXPECT_EQ(page.m_pPart->start, 63u);
        EXPECT_GT(page.m_pPart->on_image.free_sectors, 0u);
        EXPECT_LT(page.m_pPart->on_image.free_sectors, page.m_pPart->length);
        // The new table: 327,680 sectors, 255 x 63: 20 cylinders, 321,300 usable, 321,237 from sector 63,
        // FAT16; the sectors between the table and the partition cleared; a sound file system.
        const std::string img = getenv("QOR_STICK_IMG");
        EXPECT_EQ(sfdisk_part1(img), "start=63,size=321237,type=6,bootable");
        EXPECT_EQ(read_range(img, kSector, 62 * kSector), std::string(62 * kSector, '\0'));
        testkit::TempDir tmp;
        testkit::write_file(tmp.file("vol.img"), read_range(img, 63 * kSector, 321237 * kSector));
        std::string out;
        EXPECT_EQ(testkit::run({"fsck.fat", "-n", tmp.file("vol.img")}, &out), 0) << out;
        // The table's test is made on activation only: Next stays greyed until Back and Next.
        EXPECT_FALSE(next_enabled(wiz));
        click(wiz->GetDlgItem(ID_WIZBACK));
        ASSERT_EQ(wiz->GetActivePage(), &wiz->m_selUsbPage);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        click(wiz->GetDlgItem(ID_WIZNEXT));
        ASSERT_EQ(wiz->GetActivePage(), &page);
        EXPECT_FALSE(page.m_bTableInvalid);
        EXPECT_EQ(page.GetDlgItemText(1094), QString::fromUtf16(BuilderString(builder::STR_FORMAT_IMPORTANT)));
        EXPECT_TRUE(next_enabled(wiz));

        // The review's figures of the formatted stick; its checks pass.
        click(wiz->GetDlgItem(ID_WIZNEXT));
        CReviewPage& review = wiz->m_reviewPage;
        ASSERT_EQ(wiz->GetActivePage(), &review);
        const QString summary = review.Log()->toPlainText();
        EXPECT_TRUE(summary.startsWith("Removable Media Summary:\n\n")) << summary.toStdString();
        EXPECT_TRUE(summary.contains("       Target media:  Removable Drive(H:)\n")) << summary.toStdString();
        const QString free = QString::fromUtf16(QorFormatSize(page.m_pPart->on_image.free_sectors * kSector).GetString());
        EXPECT_TRUE(summary.contains("        Free space:  " + free)) << summary.toStdString();
        EXPECT_TRUE(summary.contains("    Space required:  " +
                                     QString::fromUtf16(QorFormatSize(theApp.m_u64RecoverySize).GetString())))
            << summary.toStdString();
        EXPECT_GT(theApp.m_u64RecoverySize, 0u);

        // The build installs the recovery console on the stick.
        click(wiz->GetDlgItem(ID_WIZNEXT));
        CProgressPage& build = wiz->m_progressPage;
        ASSERT_EQ(wiz->GetActivePage(), &build);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !build.HasWorker(); }, 240000)) << "the build did not end";
        QApplication::processEvents();
        const std::string log = build.m_log->toPlainText().toStdString();
        EXPECT_TRUE(build.m_bSucceeded.load()) << log;
        EXPECT_NE(log.find("Done\nOperation completed successfully.\n"), std::string::npos) << log;
        click(wiz->GetDlgItem(ID_WIZFINISH));
        EXPECT_FALSE(wiz->isVisible());
    });
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.text.toStdString();
}

// True once no file server of ours serves the folder any more (at most half a minute).
bool server_gone(const std::string& folder) {
    for (int i = 0; i < 300; i++) {
        bool found = false;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmd.find("qorfatfs") != std::string::npos && cmd.find(folder) != std::string::npos) found = true;
        }
        if (!found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(UsbPages, WholeDiskStickRoad) {
    testkit::TempDir dir;
    // The fixture's whole-disk stick made 160 MiB long, room for the console set.
    const std::string img = fixtures::copy(fixtures::Image::Stick, dir.path(), "stick.img");
    fs::resize_file(img, 160 << 20);
    StickPC s(img);
    ASSERT_TRUE(s.pc.run_child("UsbPagesChild.WholeDiskStickRoad", {"QOR_STICK_IMG=" + s.img}));
    testkit::run({"fusermount3", "-u", "-q", s.folder});
    ASSERT_TRUE(server_gone(s.folder));
    EXPECT_EQ(sfdisk_part1(s.img), "start=63,size=321237,type=6,bootable");

    // The installed files, read by mtools at the partition's offset: each equal to its source, read-only,
    // hidden and system.
    const std::string at = s.img + "@@32256";
    const std::string& prog = s.pc.programs();
    const struct {
        std::string source, onStick;
    } files[] = {
        {prog + "/TolvanMain.exe", "sources/QorRecoveryConsole/tolvanmain.exe"},
        {prog + "/QorPlatform.dll", "sources/QorRecoveryConsole/QorPlatform.dll"},
        {prog + "/Settings.ini", "sources/QorRecoveryConsole/Settings.ini"},
        {prog + "/cdfiles/sources/boot.wim", "sources/boot.wim"},
        {prog + "/cdfiles/VXNTLDR", "VXNTLDR"},
        {prog + "/cdfiles/boot/bvx", "BOOT/bvx"},
        {prog + "/cdfiles/boot/boot.sdi", "BOOT/boot.sdi"},
        {prog + "/vxgrldr", "vxgrldr"},
        {prog + "/grub_back.xpm.gz", "grubfiles/grub_back.xpm.gz"},
    };
    std::string out;
    ASSERT_EQ(testkit::run({"mdir", "-a", "-i", at, "::/sources/QorRecoveryConsole"}, &out), 0) << out;
    EXPECT_NE(out.find("zlib"), std::string::npos) << out;
    for (const auto& f : files) {
        SCOPED_TRACE(f.onStick);
        std::string bytes;
        ASSERT_EQ(testkit::run({"mtype", "-i", at, "::/" + f.onStick}, &bytes), 0) << bytes;
        EXPECT_TRUE(bytes == testkit::read_file(f.source));
        ASSERT_EQ(testkit::run({"mattrib", "-i", at, "::/" + f.onStick}, &out), 0) << out;
        std::string flags;
        for (char c : out.substr(0, out.find("::")))
            if (c != ' ') flags += c;
        EXPECT_EQ(flags, "SHR") << out;
    }
    ASSERT_EQ(testkit::run({"mtype", "-i", at, "::/menu.lst"}, &out), 0) << out;
    EXPECT_NE(out.find("title"), std::string::npos) << out;

    // The stick boots to the loader's prompt.
    const std::string serial = dir.file("serial.txt");
    EXPECT_TRUE(boots_to({"-drive", "file=" + s.img + ",format=raw,if=ide"}, serial, "Press SPACE for the recovery menu."))
        << (fs::exists(serial) ? testkit::read_file(serial) : "");
}

// ---- Abort during a format ----

TEST(UsbPagesChild, AbortDuringFormat) {
    BUILDER_CHILD_ONLY();
    run_wizard([](CBuilderWizard* wiz) {
        to_stick_page(wiz);
        click(wiz->GetDlgItem(ID_WIZNEXT));
        CFormatPage& page = wiz->m_formatPage;
        ASSERT_EQ(wiz->GetActivePage(), &page);
        click(page.GetDlgItem(1092)); // a full format, which clears the data area
        ASSERT_EQ(page.m_quickFormat->SendMessage(BM_GETCHECK, 0, 0), BST_UNCHECKED);
        hook::Push([&](const hook::Modal& m) {
            m.window->done(IDOK);
            // Abort as soon as the worker runs.
            QTimer::singleShot(0, &page, [&page] {
                EXPECT_TRUE(page.GetDlgItem(1096)->isEnabled());
                EXPECT_FALSE(page.GetDlgItem(1097)->isEnabled());
                QTest::mouseClick(page.GetDlgItem(1096), Qt::LeftButton);
            });
        });
        click(page.GetDlgItem(1097));
        ASSERT_TRUE(wait_format(page));
        EXPECT_FALSE(page.m_bFormatted);
        EXPECT_TRUE(page.m_bAbort);
        // The page is usable again.
        EXPECT_TRUE(page.GetDlgItem(1097)->isEnabled());
        EXPECT_FALSE(page.GetDlgItem(1096)->isEnabled());
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
        EXPECT_TRUE(wiz->GetDlgItem(IDCANCEL)->isEnabled());
    });
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.text.toStdString();
}

TEST(UsbPages, AbortDuringFormat) {
    testkit::TempDir dir;
    const std::string img = dir.file("big.img");
    testkit::write_file(img, "");
    std::filesystem::resize_file(img, 1ull << 30);
    StickPC s(img);
    ASSERT_TRUE(s.pc.run_child("UsbPagesChild.AbortDuringFormat"));
    // Partitioned, not formatted: no boot sector at the partition's start.
    EXPECT_EQ(sfdisk_part1(s.img).rfind("start=63,", 0), 0u);
    EXPECT_EQ(read_range(s.img, 63 * kSector, kSector), std::string(kSector, '\0'));
}

// ---- a refused table: an error, not formatted, nothing written ----

TEST(UsbPagesChild, RefusedDisk) {
    BUILDER_CHILD_ONLY();
    run_wizard([](CBuilderWizard* wiz) {
        to_stick_page(wiz);
        click(wiz->GetDlgItem(ID_WIZNEXT));
        CFormatPage& page = wiz->m_formatPage;
        ASSERT_EQ(wiz->GetActivePage(), &page);
        answer(IDOK); // the format warning
        answer(IDOK); // the refusal
        answer(IDOK); // "CreateUsbPartitionTable failed!"
        click(page.GetDlgItem(1097));
        ASSERT_TRUE(wait_format(page));
        EXPECT_FALSE(page.m_bFormatted);
        EXPECT_NE(page.m_nError, 0u);
        EXPECT_TRUE(page.GetDlgItem(1097)->isEnabled());
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
        EXPECT_EQ(page.GetDlgItemText(1094), QString::fromUtf16(BuilderString(builder::STR_FORMAT_IMPORTANT)));
    });
    std::vector<std::string> texts;
    for (const hook::LogEntry& e : boxes_logged()) {
        EXPECT_FALSE(e.unexpected) << e.text.toStdString();
        if (e.templateId != 116) texts.push_back(e.text.toStdString());
    }
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Drive H: is not on a removable disk, its disk is not partitioned.");
    EXPECT_EQ(texts[2], "CreateUsbPartitionTable failed!");
}

TEST(UsbPages, RefusedDisk) {
    testkit::TempDir dir;
    BuilderPC pc;
    const std::string img = dir.file("disk.img");
    testkit::write_file(img, "");
    std::filesystem::resize_file(img, 64 << 20);
    std::string out;
    ASSERT_EQ(testkit::run({"sh", "-c", "printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk -q " + img}, &out), 0)
        << out;
    pc.pc().add_disk_path(2, img, "USB", false, "QOR USB DISK"); // shown as removable, not so in its record
    fixtures::add_volume(pc.pc(), 'H', 2, 1, false, "removable");
    const std::string before = testkit::read_file(img);
    ASSERT_TRUE(pc.run_child("UsbPagesChild.RefusedDisk"));
    EXPECT_TRUE(testkit::read_file(img) == before);
}

// ---- the review's checks of a stick that is partitioned already ----

// A stick with one partition at 2048 holding the given file system image.
std::string partitioned_stick(const std::string& dir, uint64_t bytes, uint64_t partSectors,
                              const std::vector<std::string>& mkfs, bool fill) {
    const std::string img = dir + "/stick.img", vol = dir + "/vol.img";
    testkit::write_file(img, "");
    std::filesystem::resize_file(img, bytes);
    std::string out;
    EXPECT_EQ(testkit::run({"sh", "-c",
                            "printf 'label: dos\\nstart=2048, size=" + std::to_string(partSectors) +
                                ", type=7\\n' | sfdisk -q " + img},
                           &out),
              0)
        << out;
    testkit::write_file(vol, "");
    std::filesystem::resize_file(vol, partSectors * kSector);
    std::vector<std::string> cmd = mkfs;
    cmd.push_back(vol);
    EXPECT_EQ(testkit::run(cmd, &out), 0) << out;
    if (fill) { // every free cluster taken by one file
        EXPECT_EQ(testkit::run({"sh", "-c",
                                "free=$(mdir -i " + vol + " :: | sed -n 's/ bytes free//p' | tr -d ' ') && head -c $free "
                                "/dev/zero > " + dir + "/fill && mcopy -i " + vol + " " + dir + "/fill ::FILL.BIN"},
                               &out),
                  0)
            << out;
    }
    EXPECT_EQ(testkit::run({"dd", "if=" + vol, "of=" + img, "bs=512", "seek=2048", "conv=notrunc,sparse",
                            "status=none"},
                           &out),
              0)
        << out;
    return img;
}

TEST(UsbPagesChild, ReviewRefuses) {
    BUILDER_CHILD_ONLY();
    const std::string want = getenv("QOR_USB_BOX");
    run_wizard([&](CBuilderWizard* wiz) {
        to_stick_page(wiz);
        click(wiz->GetDlgItem(ID_WIZNEXT));
        CFormatPage& page = wiz->m_formatPage;
        ASSERT_EQ(wiz->GetActivePage(), &page);
        EXPECT_FALSE(page.m_bTableInvalid);
        EXPECT_TRUE(next_enabled(wiz));
        click(wiz->GetDlgItem(ID_WIZNEXT));
        ASSERT_EQ(wiz->GetActivePage(), &wiz->m_reviewPage);
        answer(IDOK);
        click(wiz->GetDlgItem(ID_WIZNEXT));
        EXPECT_EQ(wiz->GetActivePage(), &wiz->m_reviewPage); // the page stays
    });
    std::vector<hook::LogEntry> log = hook::Log();
    ASSERT_GE(log.size(), 3u); // the wizard, the disk-parse dialog, the box
    EXPECT_EQ(log.back().text.toStdString(), want);
    EXPECT_EQ(log.back().type, UINT(MSGBOX_INFO));
    for (const hook::LogEntry& e : log) EXPECT_FALSE(e.unexpected) << e.text.toStdString();
}

TEST(UsbPages, ReviewRefuses) {
    struct Row {
        const char* name;
        uint64_t bytes, sectors;
        std::vector<std::string> mkfs;
        bool fill;
        std::string box;
    } rows[] = {
        {"an exFAT stick", 64 << 20, 120000, {"mkfs.exfat"}, false,
         "Cannot build the bootable media because the provided media is formatted with an unsupported file "
         "system.\nThe supported file systems are FAT16, FAT32 and NTFS."},
        {"a stick too full", 16 << 20, 6000, {"mkfs.fat", "-F", "16", "-s", "1"}, true,
         "There is not enough free space on drive H:."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testkit::TempDir dir;
        StickPC s(partitioned_stick(dir.path(), r.bytes, r.sectors, r.mkfs, r.fill));
        // A console file of its real size (the program folder holds links, which count as empty).
        const std::string zlib = s.pc.programs() + "/zlib.dll";
        const std::string bytes = testkit::read_file(zlib);
        ASSERT_GT(bytes.size(), 16u * kSector);
        std::filesystem::remove(zlib);
        testkit::write_file(zlib, bytes);
        EXPECT_TRUE(s.pc.run_child("UsbPagesChild.ReviewRefuses", {"QOR_USB_BOX=" + r.box}));
    }
}

} // namespace
