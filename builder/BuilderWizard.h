// The media builder's wizard: its ten pages, the page set of each media type and the command switch.
#pragma once
#include "BeginPage.h"
#include "CdInfoPage.h"
#include "FormatPage.h"
#include "IncludeImgPage.h"
#include "IsoLocPage.h"
#include "ProgressPage.h"
#include "QorWizard.h"
#include "ReviewPage.h"
#include "SelCdRwPage.h"
#include "SelMediaPage.h"
#include "SelUsbPage.h"
#include <vector>

// Template ids of the pages.
enum {
    IDD_BEGIN_PAGE = 101,
    IDD_SELCDRW_PAGE = 102,
    IDD_CDINFO_PAGE = 103,
    IDD_PROGRESS_PAGE = 104,
    IDD_ISOLOC_PAGE = 105,
    IDD_REVIEW_PAGE = 106,
    IDD_SELMEDIA_PAGE = 107,
    IDD_INCLUDEIMG_PAGE = 108,
    IDD_SELUSB_PAGE = 109,
    IDD_FORMAT_PAGE = 110,
};

class CBuilderWizard : public CQorWizard {
    Q_OBJECT
public:
    CBuilderWizard();
    ~CBuilderWizard() override;

    // The media type of the command switch ("/" or "-" and media_cd, media_iso or media_usb, any case),
    // -1 for anything else.
    int ProcessCmdLine();
    // Stores the media type in the application object and appends that type's pages.
    void ChangeMediaType(int type);
    // The pages of a media type's set, in order (the welcome page not included).
    std::vector<CPropertyPage*> PageSet(int type);
    // The template ids of the pages now in the wizard, in order.
    std::vector<UINT> PageTemplates() const;

    CBeginPage m_beginPage;
    CSelMediaPage m_selMediaPage;
    CIsoLocPage m_isoLocPage;
    CSelCdRwPage m_selCdRwPage;
    CSelUsbPage m_selUsbPage;
    CCdInfoPage m_cdInfoPage;
    CFormatPage m_formatPage;
    CProgressPage m_progressPage;
    CReviewPage m_reviewPage;
    CIncludeImgPage m_includeImgPage;
};
