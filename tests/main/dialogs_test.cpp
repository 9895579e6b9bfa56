// The main program's dialogs: the disk-parse dialog and its refresher, the drive dialog, the snapshot
// list and the snapshot options. Cases that need a virtual PC run in a child process that loads the
// libraries under its description; windows are answered through the UI library's test hook.
#include "ParseDiskDlg.h"
#include "SelDriveDlg.h"
#include "SelSnapDlg.h"
#include "SnapOptDlg.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include "disk_list.h"
#include "win_disk.h"
#include "image_init.h"
#include <memory>
#include "fixtures/fixtures.h"
#include "main/main_testutil.h"
#include "QorBrowse.h"
#include "QorPavlin.h"
#include <QLabel>
#include <filesystem>
#include "testhook.h"
#include "testkit/testkit.h"
#include "uitest.h"
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <string>

namespace hook = qorui::testhook;
namespace fs = std::filesystem;

namespace {

// Skips unless the parent test has set the variable, so that a plain run of the binary does not
// execute the body outside its virtual PC. GTEST_SKIP returns from the enclosing function, so this
// belongs at the top of the test body. The argument must be a string literal, because it is joined
// to the one before it.
#define CHILD_ONLY(parent)                                                                                   \
    if (!getenv("QOR_DLG_CHILD")) GTEST_SKIP() << "run by " parent

// Takes the full "Suite.Name" of a child test and sets the variable that CHILD_ONLY looks for. The
// callers print the collected output when the child fails.
bool run_child(const std::string& test, std::string& out) {
    return testkit::run_test_child(test, {"QOR_DLG_CHILD=1"}, out);
}

// Expected captions are looked up by index, so the checks pin which string a window shows and not
// its wording.
QString tolvan_text(int index) {
    return QString::fromUtf16(TolvanString(index));
}

// Follows the next pointers from the head of the disk library's list; a null head counts as 0.
int disk_count() {
    int n = 0;
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next) n++;
    return n;
}

// The program's channel, as its start-up sets it up.
void init_channel() {
    // Both are static so that the addresses passed to the disk library stay valid after this
    // function returns.
    static WCHAR buffer[QOR_MSG_BUFFER_CHARS];
    static int reported = 0;
    // The channel has to be initialised before it is handed to the disk library.
    ASSERT_TRUE(libqorpub_init_thread_gui_data(&g_threadGui));
    libqordisk_set_thread_gui(&g_threadGui, buffer, &reported);
}

// True when none of the ten handles is set. The tests ask this after a dialog has gone, when a
// handle left in the record would refer to a destroyed window.
bool no_window_refs(const THREAD_GUI_DATA& r) {
    return !r.prompt_wnd && !r.sub_prompt_wnd && !r.sub_progress_wnd && !r.progress_wnd && !r.sub_percent_wnd &&
           !r.percent_wnd && !r.reserved_wnd && !r.remain_time_wnd && !r.owner_wnd && !r.info_box_wnd;
}

// ---- the refresher ----

TEST(ParseDiskRefresher, ShowsAndFreesTheTextSetsTheEvent) {
    // The two flags decide which controls the record knows about; a null text means that the
    // worker has left no text to show.
    struct Case {
        const char* desc;
        bool promptWnd;
        bool barWnd;
        const char16_t* text;
    };
    const Case cases[] = {
        {"bar and text", true, true, u"Reading disk 1"},
        {"text without its window", false, true, u"dropped"},
        {"no text", true, true, nullptr},
        {"no windows", false, false, u"dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Stands in for the dialog window and logs what is sent to its controls.
        qor::QueueReceiver wnd;
        THREAD_GUI_DATA rec;
        ASSERT_TRUE(libqorpub_init_thread_gui_data(&rec));
        // Control 1092 is the text line and 1090 the bar. A null handle stands for a control that
        // the dialog does not have.
        libqorpub_set_window_handle(&rec, nullptr, c.promptWnd ? wnd.add_control(1092) : nullptr, nullptr,
                                    c.barWnd ? wnd.add_control(1090) : nullptr, nullptr, nullptr, nullptr, nullptr,
                                    wnd.hwnd(), nullptr);
        rec.percent = 42;
        // The text is a heap copy from the library's own allocator, because the refresher takes it
        // over; a literal could not be handed over like that.
        if (c.text) rec.sub_prompt_text = libqorpub_strdup(c.text);
        EXPECT_EQ(UpdateParseProgress(&rec), 0);
        // Holds in all four cases: a text with no window to show it in is still taken out of the
        // record.
        EXPECT_EQ(rec.sub_prompt_text, nullptr);
        // A zero timeout only polls, so the event must already be set when the refresher returns,
        // even if it had no window to update.
        EXPECT_EQ(WaitForSingleObject(rec.ui_done_event, 0), WAIT_OBJECT_0);
        // The log is reduced to pairs of control and content, in order. A bar position is written
        // as text, so 42 on the bar becomes {1090, "pos 42"}; other kinds of entry are left out.
        std::vector<std::pair<int, std::u16string>> ops;
        for (const auto& op : wnd.log()) {
            if (op.kind == qor::QueueReceiver::Op::Progress) ops.push_back({op.id, u"pos " + qor_from_utf8(std::to_string(op.value))});
            if (op.kind == qor::QueueReceiver::Op::Text) ops.push_back({op.id, op.text});
        }
        // The bar comes before the text. The first case expects {1090, "pos 42"} and then {1092,
        // "Reading disk 1"}, the second only the bar, and the last an empty list.
        std::vector<std::pair<int, std::u16string>> want;
        if (c.barWnd) want.push_back({1090, u"pos 42"});
        if (c.promptWnd && c.text) want.push_back({1092, c.text});
        EXPECT_EQ(ops, want);
        libqorpub_destory_thread_gui_data(&rec);
    }
}

// ---- the disk-parse dialog ----

TEST(DialogsChild, ParseDiskScan) {
    CHILD_ONLY("ParseDiskDlg.EndsByItselfAtAHundred");
    // This runs in a fresh process, so the channel has to be set up before the dialog can start a
    // scan on it.
    init_channel();
    // The scan cannot get past its first step while this thread holds the channel's data lock.
    ASSERT_EQ(WaitForSingleObject(g_threadGui.data_mutex, 0), WAIT_OBJECT_0);
    bool shown = false;
    // DoModal blocks, so the checks on the open dialog are queued beforehand and run from inside
    // it.
    hook::Push([&](const hook::Modal& m) {
        auto* dlg = dynamic_cast<CParseDiskDlg*>(m.window);
        ASSERT_NE(dlg, nullptr);
        // Set only after the cast has succeeded; checked after the run, so a handler that was
        // never called cannot pass unnoticed.
        shown = true;
        EXPECT_EQ(m.templateId, (UINT)IDD_PARSE_DISK);
        EXPECT_EQ(m.title, tolvan_text(tolvan::STR_TITLE_PARSE));
        EXPECT_TRUE(m.texts.contains(tolvan_text(tolvan::STR_STATIC_PARSE))) << m.texts.join("|").toStdString();
        EXPECT_TRUE(dlg->CloseDisabled());
        // By the time the handler runs, the channel already points at this dialog and its two
        // controls, so the worker's progress has somewhere to go.
        EXPECT_EQ(g_threadGui.owner_wnd, dlg->GetSafeHwnd());
        EXPECT_EQ(g_threadGui.progress_wnd, ::GetDlgItem(dlg->GetSafeHwnd(), 1090));
        EXPECT_EQ(g_threadGui.sub_prompt_wnd, ::GetDlgItem(dlg->GetSafeHwnd(), 1092));
        // The dialog gives the channel no main prompt and no info box, so those handles stay null.
        EXPECT_EQ(g_threadGui.prompt_wnd, nullptr);
        EXPECT_EQ(g_threadGui.info_box_wnd, nullptr);
        // The user cannot end the scan: Cancel, Escape and the window's close leave it open.
        dlg->OnCancel();
        QTest::keyClick(dlg, Qt::Key_Escape);
        dlg->close();
        // Delivers what the three attempts may have queued; without it the dialog could look open
        // merely because a close was still pending.
        QCoreApplication::processEvents();
        EXPECT_TRUE(dlg->isVisible());
        // Lets the scan go on, and so comes after the last check on the open dialog. A mutex must
        // be released by the thread that took it; the handler runs on that same thread, inside
        // DoModal.
        ReleaseMutex(g_threadGui.data_mutex);
    });
    INT_PTR result;
    int bar = -1;
    QString prompt;
    {
        // The scope ends the dialog's life before the channel is checked, while the bar and the
        // prompt are read before that, when the controls still exist.
        CParseDiskDlg dlg(&g_threadGui, tolvanmain_str_table);
        result = dlg.DoModal();
        bar = dlg.m_progress->GetPos();
        prompt = dlg.GetDlgItemText(1092);
    }
    EXPECT_TRUE(shown);
    // Nobody pressed OK: the dialog ended itself once the scan was done.
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(bar, 100);
    EXPECT_EQ(prompt, tolvan_text(tolvan::STR_ANALYSING_DISKS));
    EXPECT_TRUE(no_window_refs(g_threadGui));
    // The worker's flag and its thread handle are both cleared, so the same channel can start
    // another scan, as the runs below do.
    EXPECT_FALSE(g_threadGui.worker_running);
    EXPECT_EQ(g_threadGui.worker_thread, nullptr);
    EXPECT_EQ(g_threadGui.ops->idle_update_progress, &UpdateParseProgress);
    EXPECT_EQ(disk_count(), 4);
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.templateId;
    hook::Reset();

    // The program's run: the list emptied and built again, once, and kept.
    for (int i = 0; i < 2; i++) {
        // Cleared first, so that a non-null pointer afterwards can only have come from this run.
        theApp.m_pDiskList = nullptr;
        EXPECT_TRUE(theApp.RunParseDisk());
        EXPECT_NE(theApp.m_pDiskList, nullptr);
        EXPECT_EQ(theApp.m_pDiskList, libqordisk_get_disk_list());
        // Still four after the second pass; a scan that added to the old list would give eight.
        EXPECT_EQ(disk_count(), 4);
        EXPECT_TRUE(no_window_refs(g_threadGui));
    }
    // A question the scan asks (here before its first step) is shown over the dialog, and the answer
    // goes back to the scan.
    static std::atomic<DWORD> answer{0};
    // Both variables are static so that the lambda below needs no capture and converts to the
    // plain function pointer the table holds. The answer is atomic because the scan's thread
    // writes it and the test's thread reads it.
    static auto* const step = g_threadGui.ops->sub_progress_update;
    // Replaces the progress step for this run: it asks first and then calls the real step, so the
    // scan still advances the bar to its end.
    g_threadGui.ops->sub_progress_update = [](THREAD_GUI_DATA* r, DWORD delta) {
        // Asks while there is no answer yet. Once DLG_YES is stored, the following steps go
        // straight on, so a single question appears. The 3 fills the %d, giving "Disk 3: go on?".
        if (!answer) answer = libqorpub_throw_dlg(r, DLG_QUESTION, DLG_YES | DLG_NO, u"Disk %d: go on?", 3);
        step(r, delta);
    };
    QString question;
    // Handlers are used in the order in which windows open: this empty one for the parse dialog,
    // the next one for the question on top of it.
    hook::Push([](const hook::Modal&) {});
    hook::Push([&](const hook::Modal& m) {
        question = m.texts.join("|") + "|" + m.title;
        // The box is closed with the window code IDYES, while the scan receives the channel's own
        // code DLG_YES.
        m.window->done(IDYES);
    });
    EXPECT_TRUE(theApp.RunParseDisk());
    // The table is shared by later scans, so the real step goes back before another one starts.
    g_threadGui.ops->sub_progress_update = step;
    EXPECT_EQ(answer.load(), DWORD(DLG_YES));
    EXPECT_TRUE(question.contains("Disk 3: go on?")) << question.toStdString();
    // Two windows in all: the parse dialog and one question.
    EXPECT_EQ(hook::Log().size(), 2u);
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.templateId;
    hook::Reset();

    // Ended from outside before the scan is done (as the test hook does): not OK, no list taken, and
    // the worker gone before the dialog.
    hook::Push([](const hook::Modal& m) { m.window->done(IDCANCEL); });
    // Cleared so that a null pointer afterwards shows that the cancelled run stored no list.
    theApp.m_pDiskList = nullptr;
    EXPECT_FALSE(theApp.RunParseDisk());
    EXPECT_EQ(theApp.m_pDiskList, nullptr);
    // The stop request made for the cancelled scan does not outlast it, so it cannot affect the
    // next scan on this channel.
    EXPECT_FALSE(libqorpub_is_stop_requested(&g_threadGui));
    EXPECT_EQ(g_threadGui.worker_thread, nullptr);
    EXPECT_TRUE(no_window_refs(g_threadGui));
    hook::Reset();
    // The disk library was given the channel, so it is shut down before the channel is destroyed.
    qor_uninit_disk();
    libqorpub_destory_thread_gui_data(&g_threadGui);
}

TEST(ParseDiskDlg, EndsByItselfAtAHundred) {
    // The PC is described and installed before the child starts, and stays in scope until the
    // child has ended.
    testkit::VirtualPC pc;
    fixtures::standard_pc(pc, true);
    pc.install();
    std::string out;
    EXPECT_TRUE(run_child("DialogsChild.ParseDiskScan", out)) << out;
}

// The builder's copy: another template id and another table, the same behaviour.
TEST(ParseDiskDlg, TemplateAndTextsOfTheCaller) {
    // The pair of nulls ends the table. STR_ANALYSING_DISKS is left out on purpose, to see what a
    // lookup of an absent key gives.
    QORSTR table[] = {{u"STR_TITLE_PARSE", u"Scan"}, {u"STR_STATIC_PARSE", u"Looking"}, {nullptr, nullptr}};
    EXPECT_EQ(std::u16string(QorTableText(table, u"STR_STATIC_PARSE")), u"Looking");
    // An absent key yields this fixed text and not a null pointer, so a caller can show the result
    // as it is.
    EXPECT_EQ(std::u16string(QorTableText(table, u"STR_ANALYSING_DISKS")), u"Invalid Index");
    THREAD_GUI_DATA rec;
    ASSERT_TRUE(libqorpub_init_thread_gui_data(&rec));
    {
        // The dialog is built but not run: its controls exist after construction alone. The scope
        // destroys it before the record it was given.
        CParseDiskDlg dlg(&rec, table, 116);
        EXPECT_EQ(dlg.TemplateId(), 116u);
        EXPECT_NE(dlg.GetDlgItem(1090), nullptr);
        EXPECT_NE(dlg.GetDlgItem(1092), nullptr);
    }
    libqorpub_destory_thread_gui_data(&rec);
}

// ---- the snapshot options ----

TEST(SnapOptDlg, OpensFoldedNameRequiredTypeFromTheCombo) {
    // Each row describes what the user does and what the dialog must hold afterwards. Type results
    // are the combo index plus one: 0 gives 1 (baseline), 1 gives 2 (incremental), and the
    // preselected 2 gives 3 (differential).
    struct Case {
        const char* desc;
        bool advance;    // Advance clicked
        int pick;        // combo index picked (-1: left)
        QString name;    // typed (empty: left as it opened)
        bool okEnabled;
        QString outName; // after OK
        int outType;     // 0: OK refused
    };
    const Case cases[] = {
        {"as it opens", false, -1, "", true, "New Snapshot", 3},
        {"blanks only", false, -1, "   ", false, "", 0},
        {"advance, incremental", true, 1, "  Before update ", true, "Before update", 2},
        {"advance, left at differential", true, -1, "x", true, "x", 3},
        {"advance, baseline", true, 0, "Full", true, "Full", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        CSnapOptDlg dlg;
        int result = -1;
        // The handler plays the user inside DoModal; the results are read from the dialog object
        // after it has closed.
        hook::Push([&](const hook::Modal& m) {
            auto* d = static_cast<CSnapOptDlg*>(m.window);
            EXPECT_EQ(m.title, QString::fromUtf16(g_szProductTitle));
            EXPECT_EQ(d->m_name->text(), "New Snapshot");
            EXPECT_EQ(d->m_name->maxLength(), 260);
            EXPECT_EQ(d->GetDlgItemText(IDOK), "Next");
            EXPECT_EQ(d->GetDlgItemText(1119), tolvan_text(tolvan::STR_TITLE_SNAPNAME));
            // isHidden reports a widget's own hidden state, whereas isVisible would also depend on
            // whether its parents are shown.
            EXPECT_TRUE(d->m_type->isHidden());
            EXPECT_TRUE(d->GetDlgItem(1115)->isHidden());
            EXPECT_FALSE(d->m_advance->isHidden());
            EXPECT_EQ(d->m_type->currentIndex(), 2);
            EXPECT_EQ(d->m_type->count(), 3);
            // Taken before the click, so the checks below compare against the folded layout and
            // not against fixed coordinates.
            int folded = d->height(), okY = d->GetDlgItem(IDOK)->y(), advY = d->m_advance->y();
            if (c.advance) {
                QTest::mouseClick(d->m_advance, Qt::LeftButton);
                // Unfolding makes room for the type row: the window grows by 50 and the buttons
                // below the row move down by the same 50.
                EXPECT_EQ(d->height(), folded + 50);
                EXPECT_EQ(d->GetDlgItem(IDOK)->y(), okY + 50);
                EXPECT_EQ(d->m_advance->y(), advY + 50);
                EXPECT_FALSE(d->m_type->isHidden());
                EXPECT_FALSE(d->GetDlgItem(1115)->isHidden());
                EXPECT_TRUE(d->m_advance->isHidden());
                EXPECT_EQ(d->m_type->currentText(), "Differential");
                EXPECT_EQ(d->GetDlgItemText(1119), tolvan_text(tolvan::STR_TITLE_SNAPOPT));
            }
            if (c.pick >= 0) d->m_type->setCurrentIndex(c.pick);
            if (!c.name.isEmpty()) {
                // Selecting first makes the typed text replace "New Snapshot"; otherwise it would
                // be inserted into it.
                d->m_name->selectAll();
                QTest::keyClicks(d->m_name, c.name);
            }
            // Lets pending events run before the state of the OK button is read.
            QCoreApplication::processEvents();
            EXPECT_EQ(d->GetDlgItem(IDOK)->isEnabled(), c.okEnabled);
            // Enter as well as the button: a blank name never passes.
            QTest::keyClick(d, Qt::Key_Return);
            // Still open after Enter means that the name was refused. The button is then tried
            // too, and only the row with outType 0 may get here.
            if (d->isVisible()) {
                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                EXPECT_EQ(c.outType, 0);
            }
            // The blank name leaves the dialog open after both attempts, so the handler closes it;
            // DoModal would not return otherwise. This is where that row's IDCANCEL comes from.
            if (d->isVisible()) d->done(IDCANCEL);
        });
        result = int(dlg.DoModal());
        EXPECT_EQ(result, c.outType ? IDOK : IDCANCEL);
        if (c.outType) {
            // Surrounding blanks are cut off: "  Before update " comes back as "Before update".
            EXPECT_EQ(QString::fromUtf16(dlg.m_strName.GetString()), c.outName);
            EXPECT_EQ(dlg.m_nType, c.outType);
        }
        hook::Reset();
    }
}

// ---- the snapshot list ----

// A loaded storage as the image reader leaves it: snapshots in first-volume order.
struct Storage {
    // Builds one snapshot per kind. The members are linked by raw pointers: data points at the
    // vector's array, its entries point into snaps, and each comment points into names. None of
    // these containers may grow afterwards, and the object must outlive the dialog that lists it.
    explicit Storage(const std::vector<int>& kinds) : data(new _STORAGE_DATA_{}) {
        snaps.resize(kinds.size());
        // Reserved up front because each comment points into its string; moving the strings to a
        // larger block could leave those pointers behind.
        names.reserve(kinds.size());
        for (size_t i = 0; i < kinds.size(); i++) {
            snaps[i].kind = DWORD(kinds[i]);
            names.push_back(u"Snapshot of step " + qor_from_utf8(std::to_string(i)));
            snaps[i].comment = names.back().data();
            // Two of the fields depend on i, so the rows get different times and a mixed-up row
            // shows in the comparison.
            QOR_PACK_DATE d{20, 26, 12, 0, BYTE(1 + i), 10, BYTE(i)};
            snaps[i].time = INT64(libqorpub_convert_systime_dword(&d));
            snaps[i].first_vol = DWORD(i);
            vector.push_back(&snaps[i]);
        }
        data->snap_vector = vector.data();
        data->snap_count = DWORD(vector.size());
    }
    // The text expected in the time column, made from the stored time of entry i by way of a file
    // time.
    QString when(size_t i) const {
        return QString::fromUtf16(QorFormatTime(QorImgTimeToFileTime(DWORD(snaps[i].time))).GetString());
    }
    std::unique_ptr<_STORAGE_DATA_> data;
    std::vector<SNAP_DATA> snaps;
    std::vector<std::u16string> names;
    std::vector<PSNAP_DATA> vector;
};

TEST(SelSnapDlg, ListFromTheFirstBaselineAndItsResults) {
    RegisterTolvanResources();
    // The image list belongs to the global application object, so it is built only if it does not
    // exist yet. It has to be there before the list is filled, as each row is checked for an icon.
    if (!theApp.m_imageList.IsCreated()) {
        ASSERT_GT(QorCreateImageList(theApp.m_imageList, 206, 0x808000, nullptr), 8);
    }
    // Kind 1 is a baseline, 2 an incremental and 3 a differential. Listing starts at the first
    // baseline: kinds {2, 3, 1, 2, 3} leave entries 2, 3 and 4, and {2, 2} leaves none. A null
    // entry ends the list, so {1, 2, 3, 3} with entry 2 null shows only 0 and 1.
    struct Case {
        const char* desc;
        std::vector<int> kinds;
        int nullAt;               // an entry left NULL (-1: none)
        std::vector<size_t> rows; // snapshots listed
        int action;               // 0 OK on the second row (or the only one), 1 Take snapshot, 2 hot key, 3 Cancel
        int result;
    };
    const Case cases[] = {
        {"incrementals of a deleted baseline first", {2, 3, 1, 2, 3}, -1, {2, 3, 4}, 0, IDOK},
        {"no baseline: nothing to choose", {2, 2}, -1, {}, 0, IDCANCEL},
        {"a missing snapshot ends the list", {1, 2, 3, 3}, 2, {0, 1}, 0, IDOK},
        {"take a snapshot", {1}, -1, {0}, 1, IDC_SELSNAP_TAKE},
        {"Ctrl+Alt+U", {1, 3}, -1, {0, 1}, 2, 2},
        {"cancel", {1, 3}, -1, {0, 1}, 3, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        Storage st(c.kinds);
        // Only the pointer is removed; the snapshot itself stays in the storage.
        if (c.nullAt >= 0) st.vector[size_t(c.nullAt)] = nullptr;
        CSelSnapDlg dlg;
        QStringList rows, times;
        bool okEnabledEmpty = true;
        QString nullBox;
        hook::Push([&](const hook::Modal& m) {
            auto* d = static_cast<CSelSnapDlg*>(m.window);
            EXPECT_EQ(m.title, QString::fromUtf16(g_szProductTitle));
            EXPECT_EQ(d->GetDlgItemText(1119), tolvan_text(tolvan::STR_SEL_TIME_POINT));
            EXPECT_EQ(d->GetDlgItemText(IDOK), "Restore System");
            EXPECT_EQ(d->GetDlgItemText(IDC_SELSNAP_TAKE), "Take snapshot");
            EXPECT_EQ(d->m_list->headerItem()->text(0), "Snapshot");
            EXPECT_EQ(d->m_list->headerItem()->text(1), "Date&Time");
            EXPECT_EQ(d->m_list->columnWidth(0), 220);
            // The list is filled by hand from the test's storage, so the rows depend on nothing
            // but the case.
            d->FillList(st.data.get());
            for (int i = 0; i < d->m_list->topLevelItemCount(); i++) {
                QTreeWidgetItem* item = d->m_list->topLevelItem(i);
                rows << item->text(0);
                times << item->text(1);
                EXPECT_FALSE(item->icon(0).isNull());
            }
            // Called directly so that the OK button follows the new contents at once, without
            // waiting for the dialog to update itself.
            d->OnUpdateCmdUI();
            if (rows.isEmpty()) {
                EXPECT_FALSE(d->GetDlgItem(IDOK)->isEnabled());
                // Calls the OK handler itself, past the disabled button: with nothing to choose,
                // the dialog must stay open. The flag records whether it did.
                d->OnOK();
                okEnabledEmpty = d->isVisible();
                d->done(IDCANCEL);
                return;
            }
            EXPECT_EQ(d->m_list->currentItem(), d->m_list->topLevelItem(0));
            EXPECT_TRUE(d->GetDlgItem(IDOK)->isEnabled());
            switch (c.action) {
            case 0:
                // The second row is taken where there is one, because the first is already
                // selected and would not show that a change of selection counts.
                d->m_list->setCurrentItem(d->m_list->topLevelItem(rows.size() > 1 ? 1 : 0));
                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                break;
            case 1:
                QTest::mouseClick(d->m_take, Qt::LeftButton);
                break;
            case 2:
                // Qt matches window shortcuts against the active window, so the dialog is made
                // active before the key is sent.
                QApplication::setActiveWindow(d);
                QTest::keyClick(d, Qt::Key_U, Qt::ControlModifier | Qt::AltModifier);
                break;
            default:
                QTest::mouseClick(d->GetDlgItem(IDCANCEL), Qt::LeftButton);
            }
            // Closing with -5, a result no case expects, makes the failure visible and keeps
            // DoModal from blocking for good.
            if (d->isVisible()) {
                ADD_FAILURE() << "still open";
                d->done(-5);
            }
        });
        // The second handler is for the message box that a null entry raises. That box opens while
        // FillList runs, inside the first handler, so both must be queued before DoModal.
        if (c.nullAt >= 0)
            hook::Push([&](const hook::Modal& m) {
                EXPECT_EQ(m.type, 0u);
                nullBox = qobject_cast<QLabel*>(static_cast<CQorBaseDlg*>(m.window)->GetDlgItem(3111))->text();
                m.window->done(IDOK);
            });
        EXPECT_EQ(int(dlg.DoModal()), c.result);
        QStringList wantRows, wantTimes;
        for (size_t i : c.rows) {
            wantRows << QString::fromStdU16String(st.names[i]);
            wantTimes << st.when(i);
        }
        EXPECT_EQ(rows, wantRows);
        EXPECT_EQ(times, wantTimes);
        EXPECT_TRUE(okEnabledEmpty);
        if (c.nullAt >= 0) {
            // The number is the entry's index counted from zero: a null at index 2 reads
            // "Snapshot2: psnap=null".
            EXPECT_EQ(nullBox, QString("Snapshot%1: psnap=null").arg(c.nullAt));
        }
        // IDCANCEL is 2 in Win32 as well, so the result alone cannot tell the hot key from a
        // cancel; the flag does.
        EXPECT_EQ(dlg.m_bHotKey, c.action == 2);
        // Turns the chosen row back into a storage entry: with rows {2, 3, 4} the second row is
        // entry 3. The dialog must return the address of that very snapshot, and null for any
        // result other than OK.
        SNAP_DATA* chosen = c.result == IDOK ? &st.snaps[c.rows[c.rows.size() > 1 ? 1 : 0]] : nullptr;
        EXPECT_EQ(dlg.m_pSnap, chosen);
        for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.templateId;
        hook::Reset();
    }
}

// ---- the drive dialog ----

QString box_text(const hook::Modal& m) {
    // Control 3111 holds the message; if it is missing or not a label, the text comes out empty
    // and the caller's comparison fails.
    auto* label = qobject_cast<QLabel*>(static_cast<CQorBaseDlg*>(m.window)->GetDlgItem(3111));
    return label ? label->text() : QString();
}

// The next window is a message box of the type: its text kept, answered with the result.
void answer_box(UINT type, QString* text, int result = IDOK) {
    // Captured by value because the handler runs after this function has returned. The text
    // pointer must therefore stay valid until the box is answered, and this must be called before
    // the click that opens the box.
    hook::Push([=](const hook::Modal& m) {
        EXPECT_EQ(m.templateId, (UINT)IDD_MSGBOX);
        EXPECT_EQ(m.type, type);
        if (text) *text = box_text(m);
        m.window->done(result);
    });
}

// Keeps the order of the entries, so comparing the result checks the order as well as the
// contents.
QStringList items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); i++) out << combo->itemText(i);
    return out;
}

// Runs the drive dialog in a mode; the handler looks at it and clicks.
int run_drive_dlg(int mode, const std::function<void(CSelDriveDlg*)>& handler) {
    // Capturing by reference works here because DoModal returns before this function does.
    hook::Push([&](const hook::Modal& m) {
        auto* d = dynamic_cast<CSelDriveDlg*>(m.window);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(m.title, QString::fromUtf16(g_szProductTitle));
        EXPECT_EQ(d->GetDlgItemText(1101), tolvan_text(tolvan::STR_STATIC_CHOOSE_DRIVE));
        EXPECT_EQ(d->GetDlgItemText(1123), tolvan_text(tolvan::STR_STATIC_SYSDRIVE));
        EXPECT_EQ(d->GetDlgItemText(1124), tolvan_text(tolvan::STR_STATIC_BAKDRIVE));
        EXPECT_EQ(d->m_refresh->text(), "Refresh");
        // The box starts checked in every mode tried here, including those that hide it.
        EXPECT_EQ(d->m_check->SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED);
        handler(d);
        // A handler that leaves the dialog open gets -5 back, which no caller expects, and the
        // test goes on instead of hanging.
        if (d->isVisible()) d->done(-5);
    });
    CSelDriveDlg dlg(mode);
    int result = int(dlg.DoModal());
    // The log is examined and cleared here, so each run answers for its own windows only.
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.templateId;
    hook::Reset();
    return result;
}

void pick(CFlatCombo* combo, const char* text) {
    // findText gives -1 for an absent entry, which is reported instead of being passed on and
    // clearing the selection.
    int at = combo->findText(text);
    ASSERT_GE(at, 0) << text;
    combo->setCurrentIndex(at);
}

const std::string kFolder = "Dovrane Pavlin Backup Folder";

TEST(DialogsChild, DriveDialog) {
    CHILD_ONLY("SelDriveDlg.ModesRefusalsAndTheFolder");
    // The parent passes the host directories behind D: and E:. A std::string must not be built
    // from a null pointer, so these lines rely on the skip above them.
    std::string dHost = getenv("QOR_DLG_D"), eHost = getenv("QOR_DLG_E");
    // Each letter mounts its volume on first access: all of them before the host folders are used.
    for (const char16_t* root : {u"C:\\", u"D:\\", u"E:\\"}) GetFileAttributesW(root);
    theApp.m_cSysDrive = u'C';
    const unsigned long long minimum = QorGetBakMinFreeSize(u'C');
    ASSERT_GT(minimum, 0u);
    ULARGE_INTEGER eFree{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"E:\\", &eFree, nullptr, nullptr));
    // The refusals below depend on E: being too small. If it were not, no message box would appear
    // and its queued handler would meet the wrong window.
    ASSERT_LT(eFree.QuadPart, minimum);

    // Mode 1: the system drive fixed, E: refused for its size, D: taken.
    QString spaceText;
    EXPECT_EQ(run_drive_dlg(1,
                            [&](CSelDriveDlg* d) {
                                EXPECT_EQ(d->GetDlgItemText(1086), tolvan_text(tolvan::STR_EXPLAIN_RUN));
                                EXPECT_EQ(items(d->m_sysCombo), QStringList{"C:"});
                                EXPECT_EQ(d->m_sysCombo->currentText(), "C:");
                                EXPECT_FALSE(d->m_sysCombo->isEnabled());
                                EXPECT_EQ(items(d->m_bakCombo), QStringList({"D:", "E:"}));
                                EXPECT_EQ(d->m_bakCombo->currentText(), "D:");
                                EXPECT_TRUE(d->m_check->isHidden());
                                EXPECT_TRUE(d->m_view->isHidden());
                                EXPECT_TRUE(d->m_tryAgain->isHidden());
                                EXPECT_EQ(d->GetDlgItemText(IDOK), QString::fromUtf16(QorUiString(STR_OK)));
                                EXPECT_EQ(d->GetDlgItemText(IDCANCEL), QString::fromUtf16(QorUiString(STR_CANCEL)));
                                pick(d->m_bakCombo, "E:");
                                // The click below does not return until the box is closed, so the
                                // answer is queued first.
                                answer_box(MSGBOX_INFO, &spaceText);
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                                EXPECT_TRUE(d->isVisible());
                                pick(d->m_bakCombo, "D:");
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                            }),
              IDOK);
    EXPECT_EQ(spaceText, QString::fromStdU16String(TolvanFormat(tolvan::STR_SPACE_SMALL, g_szProductTitle,
                                                                QorFormatSize(minimum).GetString())));
    // The folder is made only on the drive that was accepted; the refused E: is left untouched.
    EXPECT_TRUE(fs::is_directory(dHost + "/" + kFolder));
    EXPECT_FALSE(fs::exists(eHost + "/" + kFolder));
    EXPECT_EQ(QString::fromUtf16(theApp.m_strBackupFolder.GetString()), "D:\\Dovrane Pavlin Backup Folder\\");

    // Snapshots show up on E: while the dialog is open: Refresh preselects E:, and OK takes it without
    // the space check.
    EXPECT_EQ(run_drive_dlg(1,
                            [&](CSelDriveDlg* d) {
                                EXPECT_EQ(d->m_bakCombo->currentText(), "D:");
                                // Written through the host directory, so the files appear on E:
                                // without the program's help. E: is still under the minimum size,
                                // so accepting it shows that existing backups lift that check.
                                fs::create_directories(eHost + "/" + kFolder);
                                testkit::write_file(eHost + "/" + kFolder + "/vxbackup0001.vyx", "volume");
                                QTest::mouseClick(d->m_refresh, Qt::LeftButton);
                                EXPECT_EQ(d->m_bakCombo->currentText(), "E:");
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                            }),
              IDOK);
    // The existing folder is used as it is: the file in it keeps its contents.
    EXPECT_EQ(testkit::read_file(eHost + "/" + kFolder + "/vxbackup0001.vyx"), "volume");
    EXPECT_EQ(QString::fromUtf16(theApp.m_strBackupFolder.GetString()), "E:\\Dovrane Pavlin Backup Folder\\");

    // Mode 0: the check box shown; unchecked, the folder is made and no snapshot follows.
    EXPECT_EQ(run_drive_dlg(0,
                            [&](CSelDriveDlg* d) {
                                EXPECT_EQ(d->GetDlgItemText(1086),
                                          QString::fromStdU16String(
                                              TolvanFormat(tolvan::STR_EXPLAIN_INST, g_szProductTitle)));
                                EXPECT_FALSE(d->m_check->isHidden());
                                EXPECT_EQ(d->m_check->text(), "Take snapshot now");
                                // The backup file from the previous run is still on E:, so that
                                // drive is preselected even though D: comes first.
                                EXPECT_EQ(d->m_bakCombo->currentText(), "E:");
                                pick(d->m_bakCombo, "D:");
                                QTest::mouseClick(d->m_check, Qt::LeftButton);
                                EXPECT_EQ(d->m_check->SendMessage(BM_GETCHECK, 0, 0), BST_UNCHECKED);
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                            }),
              IDCANCEL);
    EXPECT_TRUE(fs::is_directory(dHost + "/" + kFolder));
    EXPECT_EQ(QString::fromUtf16(theApp.m_strBackupFolder.GetString()), "D:\\Dovrane Pavlin Backup Folder\\");

    // Mode 2 (no system drive known yet): every fixed drive, the system found; the same drive twice
    // refused; a drive without Windows asked about; View and Try Again.
    theApp.m_cSysDrive = 0;
    // Both values are cleared so that the checks after this run can show that Try Again stores
    // neither a drive nor a folder.
    theApp.m_strBackupFolder.Empty();
    QString sameText, forceText, viewTitle;
    EXPECT_EQ(run_drive_dlg(2,
                            [&](CSelDriveDlg* d) {
                                EXPECT_EQ(d->GetDlgItemText(1086), tolvan_text(tolvan::STR_EXPLAIN_RES2));
                                EXPECT_EQ(items(d->m_sysCombo), QStringList({"C:", "D:", "E:"}));
                                EXPECT_EQ(d->m_sysCombo->currentText(), "C:");
                                EXPECT_TRUE(d->m_sysCombo->isEnabled());
                                EXPECT_EQ(items(d->m_bakCombo), QStringList({"C:", "D:", "E:"}));
                                EXPECT_EQ(d->GetDlgItemText(IDOK), "Take snapshot");
                                EXPECT_EQ(d->GetDlgItemText(IDCANCEL), "Restart");
                                EXPECT_EQ(d->m_view->text(), "View");
                                EXPECT_FALSE(d->m_view->isHidden());
                                EXPECT_EQ(d->m_tryAgain->text(), "Try Again");
                                EXPECT_TRUE(d->m_check->isHidden());
                                pick(d->m_bakCombo, "C:");
                                answer_box(MSGBOX_INFO, &sameText);
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                                EXPECT_TRUE(d->isVisible());
                                // D: has no Windows, so the choice raises a confirmation.
                                // Answering it with Cancel brings the user back to the open
                                // dialog.
                                pick(d->m_sysCombo, "D:");
                                pick(d->m_bakCombo, "E:");
                                answer_box(MSGBOX_CONFIRM, &forceText, IDCANCEL);
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                                EXPECT_TRUE(d->isVisible());
                                // View opens a folder browser on top; closing that must not close
                                // the drive dialog.
                                hook::Push([&](const hook::Modal& m) {
                                    auto* b = dynamic_cast<CBrowseFolderDlg*>(m.window);
                                    ASSERT_NE(b, nullptr);
                                    viewTitle = m.title + "|" + m.texts.join("|");
                                    b->done(IDOK);
                                });
                                QTest::mouseClick(d->m_view, Qt::LeftButton);
                                EXPECT_TRUE(d->isVisible());
                                QTest::mouseClick(d->m_tryAgain, Qt::LeftButton);
                            }),
              IDC_SELDRIVE_TRY_AGAIN);
    // C was picked in both boxes, so C is the letter filled into this message; the confirmation
    // names D, the drive proposed as the system.
    EXPECT_EQ(sameText, QString::fromStdU16String(TolvanFormat(tolvan::STR_BAKLOC_SAME_SYSDRV, WCHAR(u'C'))));
    EXPECT_EQ(forceText, QString::fromStdU16String(TolvanFormat(tolvan::STR_CONFIRM_FORCE_BAK, WCHAR(u'D'))));
    EXPECT_TRUE(viewTitle.contains(tolvan_text(tolvan::STR_VIEW_DRIVE))) << viewTitle.toStdString();
    EXPECT_EQ(theApp.m_cSysDrive, 0);
    EXPECT_TRUE(theApp.m_strBackupFolder.IsEmpty());

    // A file where the folder belongs: the folder cannot be made and the dialog stays. Then a drive
    // without Windows, confirmed, is backed up and becomes the system drive.
    fs::remove_all(dHost + "/" + kFolder);
    testkit::write_file(dHost + "/" + kFolder, "in the way");
    QString failText;
    EXPECT_EQ(run_drive_dlg(2,
                            [&](CSelDriveDlg* d) {
                                pick(d->m_sysCombo, "C:");
                                pick(d->m_bakCombo, "D:");
                                answer_box(MSGBOX_ERROR, &failText); // with the system's text
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                                EXPECT_TRUE(d->isVisible());
                                // Clears the way while the dialog is still open, so the next OK
                                // can make the folder in the same session.
                                fs::remove(dHost + "/" + kFolder);
                                pick(d->m_sysCombo, "E:");
                                answer_box(MSGBOX_CONFIRM, nullptr, IDOK);
                                QTest::mouseClick(d->GetDlgItem(IDOK), Qt::LeftButton);
                            }),
              IDOK);
    // Only the beginning is compared, because the system's own error text follows it.
    EXPECT_TRUE(failText.startsWith("Failed to create backup directory in drive D:")) << failText.toStdString();
    EXPECT_TRUE(fs::is_directory(dHost + "/" + kFolder));
    // The value was 0 before this run, so the letter comes from the confirmed choice.
    EXPECT_EQ(theApp.m_cSysDrive, u'E');
    EXPECT_EQ(QString::fromUtf16(theApp.m_strBackupFolder.GetString()), "D:\\Dovrane Pavlin Backup Folder\\");
}

TEST(SelDriveDlg, ModesRefusalsAndTheFolder) {
    maintest::MainPC pc({.data = true});
    std::string out;
    // The child cannot reach the PC object in this process, so the host directories behind its two
    // drives travel as environment variables.
    bool ok = testkit::run_test_child("DialogsChild.DriveDialog",
                                      {"QOR_DLG_CHILD=1", "QOR_DLG_D=" + pc.d(), "QOR_DLG_E=" + pc.e()}, out);
    EXPECT_TRUE(ok) << out;
}

} // namespace
