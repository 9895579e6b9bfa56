/*
 * Chooses which pages the wizard holds. The constructor puts the welcome page first; behind it
 * comes either the media choice or, when the command line names a medium, that medium's own pages.
 * The choice is stored in the application object, where other pages can read it. Page objects are
 * members that live as long as the wizard and are lent to the base class.
 */
#include "BuilderWizard.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "QorDebug.h"

namespace {
constexpr UINT kHeaderBitmap = 132;

struct MEDIA_SWITCH {
    const WCHAR* name;
    int type;
};
const MEDIA_SWITCH kSwitches[] = {{u"media_cd", MEDIA_CD}, {u"media_iso", MEDIA_ISO}, {u"media_usb", MEDIA_USB}};
} // namespace

CBuilderWizard::CBuilderWizard()
    : CQorWizard(TRUE, 0, BuilderString(builder::STR_BUILDER_TITLE), kHeaderBitmap, nullptr) {
    int type = MEDIA_NONE;
    if (theApp.CommandLine().size() > 1) type = ProcessCmdLine();
    AddPage(&m_beginPage);
    ChangeMediaType(type);
    // Index 0 is the welcome page, so a medium given by switch starts on the first page of its
    // set.
    if (type != MEDIA_NONE) SetStartPage(1);
}

CBuilderWizard::~CBuilderWizard() {
    // The pages are members: give them back before they go, activating none of them on the way (the
    // review page would build a disc plan, with its boxes, while the wizard goes).
    m_active = -1;
    while (GetPageCount() > 0) RemovePage(GetPage(GetPageCount() - 1));
}

int CBuilderWizard::ProcessCmdLine() {
    const std::vector<CString>& args = theApp.CommandLine();
    if (args.size() < 2) return MEDIA_NONE;
    // Only the first argument counts, and all of it after the sign must match: /MEDIA_USB gives 2,
    // /media_usb1 gives -1.
    const CString& arg = args[1];
    if (arg.IsEmpty() || (arg[0] != u'/' && arg[0] != u'-')) return MEDIA_NONE;
    for (const MEDIA_SWITCH& s : kSwitches) {
        if (_wcsicmp(arg.GetString() + 1, s.name) == 0) {
            QorTrace(TRACE_INFO, 0, __WFUNCTION__, u"BuilderWizard", __LINE__, u"Get cmdline param: %s", s.name);
            return s.type;
        }
    }
    return MEDIA_NONE;
}

std::vector<CPropertyPage*> CBuilderWizard::PageSet(int type) {
    switch (type) {
    case MEDIA_CD:
        return {&m_selCdRwPage, &m_includeImgPage, &m_cdInfoPage, &m_reviewPage, &m_progressPage};
    case MEDIA_ISO:
        return {&m_isoLocPage, &m_progressPage};
    case MEDIA_USB:
        return {&m_selUsbPage, &m_formatPage, &m_reviewPage, &m_progressPage};
    default:
        return {&m_selMediaPage};
    }
}

void CBuilderWizard::ChangeMediaType(int type) {
    theApp.m_nMediaType = type;
    // Nothing is removed here: pages of an earlier set have to be taken out by the caller.
    for (CPropertyPage* p : PageSet(type)) AddPage(p);
}

std::vector<UINT> CBuilderWizard::PageTemplates() const {
    std::vector<UINT> out;
    for (int i = 0; i < GetPageCount(); i++) out.push_back(GetPage(i)->TemplateId());
    return out;
}
