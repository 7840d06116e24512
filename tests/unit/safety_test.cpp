// The site lock's pieces: which page addresses the policy's patterns allow,
// how the policy key is read, and where the page address comes from.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "safety.h"
#include "site_lock_fakes.h"

namespace {

using Patterns = std::vector<std::wstring>;

struct MatchCase {
    const wchar_t* address;
    bool allowed;
};

// Origins only, read by the platform's parser: scheme, host, port.
const MatchCase kMatchCases[] = {
    {L"https://labels.example.com", true},
    {L"HTTPS://Labels.Example.COM/app/print.html?copies=2#top", true},
    {L"https://labels.example.com:443/", true},
    {L"https://user:secret@labels.example.com/", true},
    {L"https://a.corp.example/", true},
    {L"https://a.b.corp.example/x", true},
    {L"http://print.example:8080/", true},
    // other scheme, other port, the pattern's port missing
    {L"http://labels.example.com/", false},
    {L"https://labels.example.com:8443/", false},
    {L"http://print.example/", false},
    {L"ftp://labels.example.com/", false},
    {L"http://labels.example.com:443/", false},
    {L"https://print.example:8080/", false},
    // look-alikes: the allowed name in a longer host, the path, user-info, query, fragment
    {L"https://labels.example.com.evil.net/", false},
    {L"https://labels.example.com%2eevil.net/", false},
    {L"https://evillabels.example.com/", false},
    {L"https://evil.net/labels.example.com", false},
    {L"https://labels.example.com@evil.net/", false},
    {L"https://labels.example.com:443@evil.net/", false},
    {L"https://evil.net\\@labels.example.com/", false},
    {L"https://evil.net/?page=https://labels.example.com/", false},
    {L"https://evil.net/#https://labels.example.com", false},
    // a wildcard covers hosts below its domain only
    {L"https://corp.example/", false},
    {L"https://notcorp.example/", false},
    {L"https://a.corp.example.evil.net/", false},
    {L"http://a.corp.example/", false},
    // pages that are not on a web site
    {L"file:///C:/labels.example.com/print.html", false},
    {L"about:blank", false},
    {L"javascript:'https://labels.example.com'", false},
    {L"labels.example.com", false},
    {L"", false},
};

TEST(SiteMatch, OnlyTheSchemeHostAndPortOfThePatternsMatch) {
    const Patterns patterns = {L"https://labels.example.com", L"https://*.corp.example", L"http://print.example:8080"};
    for (const auto& c : kMatchCases)
        EXPECT_EQ(core::AddressMatchesSites(c.address, patterns), c.allowed) << testing::PrintToString(c.address);
}

TEST(SiteMatch, AnAddressWithANullOrAControlCharacterIsNoAddress) {
    const Patterns patterns = {L"https://labels.example.com"};
    using namespace std::string_literals;
    for (const auto& address :
         {L"https://labels.example.com\0.evil.net/"s, L"https://labels.example.com/\0"s,
          L"https://labels.example.com\t/"s, L"https://labels.\nexample.com/"s, L"\x1fhttps://labels.example.com/"s})
        EXPECT_FALSE(core::AddressMatchesSites(address, patterns)) << testing::PrintToString(address);
}

TEST(SiteMatch, PatternsThatAreNoPlainOriginAllowNothing) {
    const struct {
        const wchar_t* pattern;
        const wchar_t* address;
    } cases[] = {
        {L"https://me@labels.example.com", L"https://labels.example.com/"},
        {L"https://labels.example.com@evil.net", L"https://evil.net/"},
        {L"https://*", L"https://evil.net/"},
        {L"https://*.*.example", L"https://a.b.example/"},
        {L"https://lab*.example.com", L"https://labels.example.com/"},
        {L"*.corp.example", L"https://a.corp.example/"},
        {L"labels.example.com", L"https://labels.example.com/"},
        {L"file:///C:/", L"file:///C:/print.html"},
        {L"ftp://labels.example.com", L"ftp://labels.example.com/"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(core::AddressMatchesSites(c.address, {c.pattern})) << testing::PrintToString(c.pattern);
    EXPECT_FALSE(core::AddressMatchesSites(L"https://labels.example.com/", {}));
}

TEST(SitePolicy, AValueHoldsPatternsSeparatedBySemicolons) {
    const struct {
        const wchar_t* value;
        Patterns patterns;
    } cases[] = {
        {L"https://a.example", {L"https://a.example"}},
        {L" https://a.example ;https://b.example:81; ", {L"https://a.example", L"https://b.example:81"}},
        {L";; ;", {}},
        {L"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::SplitSitePatterns(c.value), c.patterns) << testing::PrintToString(c.value);
}

TEST(SitePolicy, EveryTextValueOfTheKeyCountsOtherTypesDoNot) {
    EXPECT_TRUE(core::ReadAllowedSites().empty()) << "no key, no patterns";
    unit::ScopedSitePolicy policy(L"https://a.example; https://b.example");
    policy.Set(L"any name", REG_SZ, L"https://c.example");
    policy.Set(L"expandable", REG_EXPAND_SZ, L"https://d.example");
    policy.Set(L"list", REG_MULTI_SZ, L"https://e.example\0");
    auto patterns = core::ReadAllowedSites();
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ(patterns, (Patterns{L"https://a.example", L"https://b.example", L"https://c.example"}));
}

// The page is the document that holds the control: its moniker, else the
// container document's own address; never the browser's (top window's) location.
TEST(PageAddress, IsTheContainerMonikersNameElseTheContainerDocumentsAddress) {
    EXPECT_EQ(core::PageAddressOf(nullptr), L"");
    const wchar_t* const moniker = L"https://labels.example.com:8443/print.html?copies=2";
    const wchar_t* const document = L"https://frame.example/label.html";
    const struct {
        const wchar_t* moniker;
        HRESULT monikerAnswer;
        const wchar_t* document;
        const wchar_t* page;
    } cases[] = {
        {moniker, S_OK, document, moniker},
        {nullptr, E_FAIL, document, document},
        {nullptr, E_NOTIMPL, document, document},
        {moniker, S_FALSE, document, L""},
        {nullptr, S_OK, document, L""},
        {nullptr, E_FAIL, nullptr, L""},
        {nullptr, E_FAIL, L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.page));
        unit::FakeSite site(c.moniker, true);
        site.monikerAnswer = c.monikerAnswer;
        if (c.document != nullptr) site.SetDocument(c.document);
        EXPECT_EQ(core::PageAddressOf(&site), c.page);
        EXPECT_TRUE(site.asked.empty()) << "the browser's location is never asked for";
    }
}

}  // namespace
