// The simplified and traditional Chinese trees: their quoted texts, their shape against
// English, their plural forms through the fallback rule of "zh", and the lints over every text:
// each locale keeps to its own terms and to its punctuation.

#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/localization/locale_literals_test_support.h"
#include "app/core/localization/locale_tree_test_support.h"
#include "app/core/localization/translations.h"

namespace app::core::localization::testing {
namespace {

// clang-format off
namespace zh_cn {
// Every fixed text quoted for this locale.
const ExpectedText kTexts[] = {
    {"dialogs.newVersion.msg", "QuarnVPN 的新版本已发布。您想现在更新吗？"},
    {"dialogs.newVersion.title", "有可用更新"},
    {"dialogs.newVersion.currentVersion", "当前版本："},
    {"dialogs.newVersion.newVersion", "新版本："},
    {"dialogs.newVersion.updateNow", "立即更新"},
    {"intro.banner", "畅享无限制网络的所需一切"},
    {"connection.tapToConnect", "点击连接"},
    {"connection.connect", "连接"},
    {"connection.connecting", "连接中..."},
    {"connection.connected", "已连接"},
    {"connection.disconnect", "断开连接"},
    {"connection.disconnecting", "断开连接中..."},
    {"connection.reconnect", "重新连接"},
    {"connection.reconnectMsg", "正在重新连接以应用更改..."},
    {"connection.secure", "由 WARP 保护"},
    {"errors.unexpected", "意外错误"},
    {"errors.connection.unexpected", "意外连接错误"},
    {"errors.connection.timeout", "连接超时"},
    {"errors.connection.badResponse", "响应错误"},
    {"errors.connection.connectionError", "连接错误"},
    {"errors.connection.badCertificate", "证书无效"},
    {"errors.profiles.unexpected", "意外错误"},
    {"errors.profiles.notFound", "未找到配置文件"},
    {"errors.profiles.invalidConfig", "配置无效"},
    {"errors.profiles.invalidUrl", "URL 无效"},
    {"errors.profiles.canceledByUser", "用户已取消"},
    {"errors.connectivity.unexpected", "意外失败"},
    {"errors.connectivity.missingVpnPermission", "缺少 VPN 权限"},
    {"errors.connectivity.missingNotificationPermission", "缺少通知权限"},
    {"errors.connectivity.core", "核心错误"},
    {"errors.tarvex.serviceNotRunning", "服务未运行"},
    {"errors.tarvex.missingPrivilege", "缺少权限"},
    {"errors.tarvex.missingPrivilegeMsg", "VPN 模式需要管理员权限。请以管理员身份重新启动应用，或更改服务模式。"},
    {"errors.tarvex.invalidConfigOptions", "配置选项无效"},
    {"errors.tarvex.invalidConfig", "配置无效"},
    {"errors.warp.missingLicense", "WARP 许可证缺失"},
    {"errors.warp.missingLicenseMsg", "所选配置文件使用 WARP 功能；要使用此功能，必须同意 WARP 许可证。"},
    {"common.appTitle", "QuarnVPN"},
    {"dialogs.warpLicense.title", "Cloudflare WARP 同意书"},
    {"pages.about.telegramChannel", "Telegram 频道"},
    {"pages.about.termsAndConditions", "条款与条件"},
    {"pages.about.privacyPolicy", "隐私政策"},
    {"pages.settings.general.clashApiPort", "Clash API 端口"},
    {"pages.settings.general.useXrayCoreWhenPossible", "尽可能使用 xray-core"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg", "解析订阅链接时使用 xray-core。您需要重新导入订阅链接才能启用此选项"},
    {"pages.settings.routing.balancerStrategy.title", "Balancer 策略"},
    {"pages.settings.inbound.directPort", "本地 Direct 端口"},
    {"common.scanQr", "扫描二维码"},
    {"pages.settings.routing.routeRule.androidApps.pageTitle", "安卓应用"},
    {"pages.settings.inbound.allowConnectionFromLan", "允许来自局域网的连接"},
    {"pages.settings.general.silentStart", "静默启动"},
    {"pages.settings.warp.cleanIp", "优选 IP"},
    {"pages.settings.warp.detourMode", "WARP 路由模式"},
    {"pages.settings.routing.ipv6Modes.only", "仅"},
    {"pages.proxies.sortOptions.name", "按名称"},
    {"dialogs.sortProfiles.sort.name", "按字母顺序"},
    {"pages.settings.routing.routeRule.rule.protocol.", "全部"},
    {"dialogs.noActiveProfile.title", "选择一个配置文件"},
    {"dialogs.noActiveProfile.msg", "让我们从添加一个包含您 VPN 连接详细信息的配置文件开始。\n\n还没有 VPN 服务器？别担心，按照下面的教程，您可以快速免费地设置一个。"},
    {"dialogs.noActiveProfile.helpBtn.label", "告诉我如何操作"},
    {"dialogs.unknownDomainsWarning.title", "外部链接警告"},
    {"dialogs.unknownDomainsWarning.youAreAboutToVisit", "您即将访问："},
    {"dialogs.unknownDomainsWarning.thisWebsiteIsNotInOurTrustedList", "此网站不在我们的信任列表中。请谨慎操作。"},
    {"pages.settings.routing.regions.ir", "伊朗 (ir)"},
    {"pages.settings.routing.regions.cn", "中国 (cn)"},
    {"pages.settings.routing.regions.ru", "俄罗斯 (ru)"},
    {"pages.settings.routing.regions.af", "阿富汗 (af)"},
    {"pages.settings.routing.regions.id", "印度尼西亚 (id)"},
    {"pages.settings.routing.regions.tr", "土耳其 (tr)"},
    {"pages.settings.routing.regions.br", "巴西 (br)"},
    {"pages.settings.routing.regions.other", "其他"},
    {"dialogs.proxyInfo.port", "端口："},
    {"dialogs.proxyInfo.isGroup", "是组"},
    {"pages.settings.dns.directDns", "出站服务器解析器（直连）"},
    {"pages.settings.routing.routeRule.rule.validUrlEx", "https://example.com/rules.srs"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx", "Chrome.exe 或 google chrome 或 chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx", "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 或 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 或 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.validDomainEx", "example.com 或 mail.example.org"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffixEx", ".example.com 或 example.cn"},
};
// The texts with arguments, as templates.
const ExpectedText kTemplates[] = {
    {"dialogs.confirmation.routeRule.delete.msg", "您确定要删除规则 \"{rulename}\" 吗？"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel", "已使用 {consumed} / {total} 流量"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} 天"},
    {"components.subscriptionInfo.remainingDuration", "剩余 {duration} 天"},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg", "由于地区更改为 \"{region}\"，分应用代理的自动选择功能已被禁用"},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound", "未找到 \"{region}\" 地区的自动选择"},
    {"pages.profiles.msg.update.failureNamed", "更新 \"{name}\" 失败"},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" 更新成功"},
    {"pages.profiles.freeSubNotFoundForRegion", "未找到 \"{region}\" 地区的免费订阅"},
    {"pages.profiles.nonActiveProfileName", "选择 \"{name}\" 作为当前配置文件"},
    {"pages.profiles.activeProfileName", "当前配置文件：\"{name}\""},
    {"pages.proxies.delay.result", "延迟：{delay}毫秒"},
};
// The third column is a key, not a text, so each example is written once, in kTexts. For
// validPortRange the prefix ends in a line break and the example "80 或 1-65000" follows on the
// next line. Quoted terms use ASCII quotes with a blank between them and a neighbouring Chinese
// character, the style that PunctuationAndQuotes checks for this locale.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "有效的 \"URL\"，例如\n", "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName", "有效的 \"进程名\"，例如\n", "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath", "有效的 \"进程路径\"，例如\n", "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange", "有效的 \"端口\" 或 \"端口范围\"，例如\n", "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "有效的 IP CIDR，例如\n", "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "有效的 \"域名\"，例如\n", "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix", "有效的 \"域名后缀\"，例如\n", "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};
// The blanks around the two links belong to the untagged pieces, as in " 和 ", so the tappable
// words carry none. The closing full stop is a piece of its own for the same reason: it would
// otherwise become part of the privacy link.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP 是一个免费的 WireGuard VPN 提供商。启用此选项即表示您同意 Cloudflare WARP 的 ", ""},
    {"服务条款", "tos"},
    {" 和 ", ""},
    {"隐私政策", "privacy"},
    {"。", ""},
};
const ExpectedSpan kInfo[] = {
    {"由 QuarnVPN 用 ❤\ufe0f 制作 - ", ""},
    {"开源", "tap_source"},
    {" (", ""},
    {"许可证", "tap_license"},
    {")", ""},
};
// The Chinese sentence ends with the linked words, so no piece follows them. The blank before the
// link closes the first piece.
const ExpectedSpan kTermsCaution[] = {
    {"继续即表示您同意 ", ""},
    {"条款与条件", "tap"},
};

// The word for hour is written 小时 here and 小時 in the traditional script, so each locale needs its
// own list. Chinese has one form for all counts; 21 and 100 are there because a rule that looks at
// the last digits would treat them differently from 2 and 5.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 小时"}, {2, "2 小时"}, {5, "5 小时"}, {21, "21 小时"}, {100, "100 小时"}};
}  // namespace zh_cn

namespace zh_tw {
// Every fixed text quoted for this locale.
const ExpectedText kTexts[] = {
    {"dialogs.newVersion.msg", "QuarnVPN 的新版本已發布。您想立即更新嗎？"},
    {"dialogs.newVersion.title", "有可用更新"},
    {"dialogs.newVersion.currentVersion", "目前版本："},
    {"dialogs.newVersion.newVersion", "新版本："},
    {"dialogs.newVersion.updateNow", "立即更新"},
    {"intro.banner", "暢享無限制網路的所需一切"},
    {"connection.tapToConnect", "點擊連線"},
    {"connection.connect", "連線"},
    {"connection.connecting", "連線中..."},
    {"connection.connected", "已連線"},
    {"connection.disconnect", "中斷連線"},
    {"connection.disconnecting", "中斷連線中..."},
    {"connection.reconnect", "重新連線"},
    {"connection.reconnectMsg", "正在重新連線以套用變更..."},
    {"connection.secure", "由 WARP 保護"},
    {"errors.unexpected", "意外錯誤"},
    {"errors.connection.unexpected", "意外連線錯誤"},
    {"errors.connection.timeout", "連線超時"},
    {"errors.connection.badResponse", "回應錯誤"},
    {"errors.connection.connectionError", "連線錯誤"},
    {"errors.connection.badCertificate", "憑證無效"},
    {"errors.profiles.unexpected", "意外錯誤"},
    {"errors.profiles.notFound", "未找到設定檔"},
    {"errors.profiles.invalidConfig", "設定無效"},
    {"errors.profiles.invalidUrl", "URL 無效"},
    {"errors.profiles.canceledByUser", "使用者已取消"},
    {"errors.connectivity.unexpected", "意外失敗"},
    {"errors.connectivity.missingVpnPermission", "缺少 VPN 權限"},
    {"errors.connectivity.missingNotificationPermission", "缺少通知權限"},
    {"errors.connectivity.core", "核心錯誤"},
    {"errors.tarvex.serviceNotRunning", "服務未運行"},
    {"errors.tarvex.missingPrivilege", "缺少權限"},
    {"errors.tarvex.missingPrivilegeMsg", "VPN 模式需要管理員權限。請以管理員身份重新啟動應用，或更改服務模式。"},
    {"errors.tarvex.invalidConfigOptions", "設定選項無效"},
    {"errors.tarvex.invalidConfig", "設定無效"},
    {"errors.warp.missingLicense", "WARP 授權缺失"},
    {"errors.warp.missingLicenseMsg", "所選設定檔使用 WARP 功能；要使用此功能，必須同意 WARP 授權條款。"},
    {"common.appTitle", "QuarnVPN"},
    {"dialogs.warpLicense.title", "Cloudflare WARP 同意書"},
    {"pages.about.telegramChannel", "Telegram 頻道"},
    {"pages.about.termsAndConditions", "條款與條件"},
    {"pages.about.privacyPolicy", "隱私權政策"},
    {"pages.settings.general.clashApiPort", "Clash API 連接埠"},
    {"pages.settings.general.useXrayCoreWhenPossible", "盡可能使用 xray-core"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg", "解析訂閱連結時使用 xray-core。您需要重新匯入訂閱連結才能啟用此選項"},
    {"pages.settings.routing.balancerStrategy.title", "Balancer 策略"},
    {"pages.settings.inbound.directPort", "本地 Direct 連接埠"},
    {"common.scanQr", "掃描 QR Code"},
    {"pages.profiles.share.showUrlQr", "顯示 URL QR Code"},
    {"pages.settings.routing.routeRule.androidApps.pageTitle", "Android 應用程式"},
    {"pages.settings.inbound.allowConnectionFromLan", "允許來自區域網路的連線"},
    {"pages.settings.general.silentStart", "靜默啟動"},
    {"pages.settings.warp.cleanIp", "優選 IP"},
    {"pages.settings.warp.detourMode", "WARP 路由模式"},
    {"pages.settings.routing.ipv6Modes.only", "僅"},
    {"pages.proxies.sortOptions.name", "按名稱"},
    {"dialogs.sortProfiles.sort.name", "按字母順序"},
    {"pages.settings.routing.routeRule.rule.protocol.", "全部"},
    {"dialogs.noActiveProfile.title", "選擇一個設定檔"},
    {"dialogs.noActiveProfile.msg", "讓我們從新增一個包含您 VPN 連線詳細資訊的設定檔開始。\n\n還沒有 VPN 伺服器？別擔心，按照下面的教學，您可以快速免費地設定一個。"},
    {"dialogs.noActiveProfile.helpBtn.label", "告訴我如何操作"},
    {"dialogs.unknownDomainsWarning.title", "外部連結警告"},
    {"dialogs.unknownDomainsWarning.youAreAboutToVisit", "您即將造訪："},
    {"dialogs.unknownDomainsWarning.thisWebsiteIsNotInOurTrustedList", "此網站不在我們的信任清單中。請謹慎操作。"},
    {"pages.settings.routing.regions.ir", "伊朗 (ir)"},
    {"pages.settings.routing.regions.cn", "中國 (cn)"},
    {"pages.settings.routing.regions.ru", "俄羅斯 (ru)"},
    {"pages.settings.routing.regions.af", "阿富汗 (af)"},
    {"pages.settings.routing.regions.id", "印尼 (id)"},
    {"pages.settings.routing.regions.tr", "土耳其 (tr)"},
    {"pages.settings.routing.regions.br", "巴西 (br)"},
    {"pages.settings.routing.regions.other", "其他"},
    {"dialogs.proxyInfo.port", "連接埠："},
    {"dialogs.proxyInfo.isGroup", "是群組"},
    {"pages.settings.dns.directDns", "出站伺服器解析器（直連）"},
    {"pages.settings.routing.routeRule.rule.validUrlEx", "https://example.com/rules.srs"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx", "Chrome.exe 或 google chrome 或 chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx", "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 或 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 或 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.validDomainEx", "example.com 或 mail.example.org"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffixEx", ".example.com 或 example.tw"},
};
// The texts with arguments, as templates.
const ExpectedText kTemplates[] = {
    {"dialogs.confirmation.routeRule.delete.msg", "您確定要刪除規則「{rulename}」嗎？"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel", "已使用 {consumed} / {total} 流量"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} 天"},
    {"components.subscriptionInfo.remainingDuration", "剩餘 {duration} 天"},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg", "由於地區更改為「{region}」，依應用程式代理的自動選擇功能已被停用"},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound", "未找到「{region}」地區的自動選擇"},
    {"pages.profiles.msg.update.failureNamed", "更新「{name}」失敗"},
    {"pages.profiles.msg.update.successNamed", "「{name}」更新成功"},
    {"pages.profiles.freeSubNotFoundForRegion", "未找到「{region}」地區的免費訂閱"},
    {"pages.profiles.nonActiveProfileName", "選擇「{name}」作為目前設定檔"},
    {"pages.profiles.activeProfileName", "目前設定檔：「{name}」"},
    {"pages.proxies.delay.result", "延遲：{delay}毫秒"},
};
// This locale quotes terms in corner brackets with no blanks beside them, as in 有效的「連接埠」或「連接埠範圍」.
// IP CIDR stands unquoted and therefore keeps its blanks. The keys in the first and last columns
// are the same as in the simplified list.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "有效的「URL」，例如\n", "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName", "有效的「處理程序名稱」，例如\n", "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath", "有效的「處理程序路徑」，例如\n", "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange", "有效的「連接埠」或「連接埠範圍」，例如\n", "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "有效的 IP CIDR，例如\n", "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "有效的「網域」，例如\n", "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix", "有效的「網域後綴」，例如\n", "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};
// The cuts and tags match the simplified list piece for piece. The privacy link reads 隱私權政策, the
// wording that pages.about.privacyPolicy also has in this locale.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP 是一個免費的 WireGuard VPN 提供商。啟用此選項即表示您同意 Cloudflare WARP 的 ", ""},
    {"服務條款", "tos"},
    {" 和 ", ""},
    {"隱私權政策", "privacy"},
    {"。", ""},
};
// The licence link reads 授權, the Taiwan side of the licence pair in kTermPairs. The mainland word
// here would be reported by KeepsToTaiwanTerms if the tree carried it.
const ExpectedSpan kInfo[] = {
    {"由 QuarnVPN 以 ❤\ufe0f 製作 - ", ""},
    {"開源", "tap_source"},
    {" (", ""},
    {"授權", "tap_license"},
    {")", ""},
};
// As in the simplified list, the link closes the sentence, and its words equal the text of
// pages.about.termsAndConditions.
const ExpectedSpan kTermsCaution[] = {
    {"繼續即表示您同意 ", ""},
    {"條款與條件", "tap"},
};

// The counts are those of the simplified list; only the second character of the word for hour
// differs.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 小時"}, {2, "2 小時"}, {5, "5 小時"}, {21, "21 小時"}, {100, "100 小時"}};
}  // namespace zh_tw

// The word for day, 天, is the same character in both scripts, so one list serves both locales. It
// therefore stands outside zh_cn and zh_tw, where both instantiations can name it without a
// qualifier.
const std::pair<int, const char*> kDays[] = {
    {0, ""}, {1, "1 天"}, {2, "2 天"}, {5, "5 天"}, {21, "21 天"}, {100, "100 天"}};

// The recurring terms in which the two locales differ: the Taiwan term, then the mainland one.
struct TermPair {
  // Searched for in the mainland tree, where its presence counts as a slip.
  const char* tw;
  // Searched for in the Taiwan tree.
  const char* cn;
};
// A term may stand in several pairs, because one word can have two counterparts: 設定 answers both
// 配置 and 设置, and 应用 answers both 應用程式 and 套用. The search is a plain substring match, so a short
// term such as 源 also hits longer words that are correct in the other locale. Adding a pair like
// that calls for matching exceptions in the test that searches for it.
const TermPair kTermPairs[] = {
// 76 pairs
    {"設定檔", "配置文件"},  // profile
    {"新增", "添加"},  // add
    {"匯入", "导入"},  // import
    {"匯出", "导出"},  // export
    {"剪貼簿", "剪贴板"},  // clipboard
    {"檔案", "文件"},  // file
    {"連線", "连接"},  // connection, connect
    {"應用程式", "应用"},  // app
    {"套用", "应用"},  // apply (a change)
    {"變更", "更改"},  // change
    {"設定", "配置"},  // configuration
    {"設定", "设置"},  // settings, set
    {"重設", "重置"},  // reset
    {"停用", "禁用"},  // disable
    {"建立", "创建"},  // create
    {"產生", "生成"},  // generate
    {"儲存", "保存"},  // save
    {"預設", "默认"},  // default
    {"目前", "当前"},  // current
    {"清單", "列表"},  // list
    {"取代", "替换"},  // replace
    {"連接埠", "端口"},  // port
    {"區域網路", "局域网"},  // local network
    {"網域", "域名"},  // domain
    {"遠端", "远程"},  // remote
    {"來源", "源"},  // source (address, port)
    {"處理程序", "进程"},  // process
    {"伺服器", "服务器"},  // server
    {"使用者", "用户"},  // user
    {"記憶體", "内存"},  // memory
    {"授權", "许可证"},  // licence
    {"金鑰", "密钥"},  // key
    {"說明", "帮助"},  // help
    {"檢視", "查看"},  // view
    {"偵錯", "调试"},  // debug
    {"透過", "通过"},  // via
    {"依應用程式代理", "分应用代理"},  // per-app proxy
    {"中斷連線", "断开连接"},  // disconnect
    {"首頁", "主页"},  // home page
    {"搜尋", "搜索"},  // search
    {"資料", "数据"},  // data
    {"資訊", "信息"},  // information
    {"傳送", "发送"},  // send
    {"回饋", "反馈"},  // feedback
    {"效能", "性能"},  // performance
    {"符合", "匹配"},  // match
    {"協定", "协议"},  // protocol
    {"即時", "实时"},  // live (real time)
    {"支援", "支持"},  // support
    {"品質", "质量"},  // quality
    {"教學", "教程"},  // tutorial
    {"造訪", "访问"},  // visit
    {"郵遞區號", "邮政编码"},  // postal code
    {"憑證", "证书"},  // certificate
    {"回應", "响应"},  // response
    {"載入", "加载"},  // load
    {"開啟", "打开"},  // open
    {"原始碼", "源代码"},  // source code
    {"捨棄", "放弃"},  // discard
    {"儀表板", "仪表盘"},  // dashboard
    {"位址", "地址"},  // address
    {"已到期", "已过期"},  // expired
    {"一般", "通用"},  // general
    {"連結", "链接"},  // link
    {"網路", "网络"},  // network
    {"噪音", "噪声"},  // noise
    {"已解除安裝", "已卸载"},  // uninstalled
    {"封包", "数据包"},  // packets
    {"正規表示式", "正则表达式"},  // regular expression
    {"套件名稱", "包名"},  // package names
    {"重新導向", "重定向"},  // redirect
    {"最佳化", "优化"},  // optimization
    {"群組", "组"},  // group
    {"關鍵字", "关键词"},  // keyword
    {"較少", "更少"},  // less (show less)
    {"重新啟動", "重启"},  // restart
};
// clang-format on

// Both locales keep in English what all keep, the review texts and "Fragment".
const std::vector<std::string> kOwnSameAsEnglish = {"common.fragment"};

// The arguments fill LocaleExpectations by position, so their order must follow its fields. The
// tables need their zh_cn qualifier because zh_tw declares the same names. GoogleTest requires a
// distinct prefix for each instantiation of one suite, hence the locale in the name.
INSTANTIATE_TEST_SUITE_P(l10n_zh_CN, LocaleTreeTest,
                         ::testing::Values(LocaleExpectations{
                             &kTableZhCn, 450, LackingKeys(false),
                             SameAsEnglish(true, kOwnSameAsEnglish), "全部", zh_cn::kTexts,
                             zh_cn::kTemplates, zh_cn::kHints, zh_cn::kWarpLicense, zh_cn::kInfo,
                             zh_cn::kTermsCaution, kDays, zh_cn::kHours, true}));

// The table, the zh_tw lists and the prefix are what differ from the mainland instantiation. The
// 450, the flags and the texts kept in English are equal, so both Chinese trees are held to the
// same shape. The text 全部 is also written alike in both scripts.
INSTANTIATE_TEST_SUITE_P(l10n_zh_TW, LocaleTreeTest,
                         ::testing::Values(LocaleExpectations{
                             &kTableZhTw, 450, LackingKeys(false),
                             SameAsEnglish(true, kOwnSameAsEnglish), "全部", zh_tw::kTexts,
                             zh_tw::kTemplates, zh_tw::kHints, zh_tw::kWarpLicense, zh_tw::kInfo,
                             zh_tw::kTermsCaution, kDays, zh_tw::kHours, true}));

// One row of expected results per locale, so that ExpectNodeMethods can run the same calls on both
// trees. The rows are filled by position and the fields after the table share one type, so two
// swapped strings compile and only fail at run time.
struct NodeCase {
  // Not owned, and dereferenced without a check, so it must point to a table.
  const LocaleTable* table;
  const char* delay_120;          // pages.proxies.delay.result with 120
  const char* active_a;           // pages.profiles.activeProfileName with "A"
  const char* failure_a;          // pages.profiles.msg.update.failureNamed with "A"
  // Holds the word alone; the blanks, the number and 天 are added where it is compared.
  const char* remaining;          // the word for remaining, before the days
  // Starts with the blank that separates the Latin title from the Chinese text, because nothing
  // else is put between the two.
  const char* new_version_piece;  // the one piece after the title in dialogs.newVersion.msg
};

// The node methods, and the plural methods agreeing with the lookup's functions for every count.
void ExpectNodeMethods(const NodeCase& c) {
  // One tree serves all the checks of this call, so the node methods and the lookups by path are
  // compared on the same texts.
  auto root = Translations::Create(*c.table);
  // The count covers the keys allowed to read as in English, common.fragment among them. It does
  // not depend on the locale passed in. When a new key joins that list, this number has to change
  // with it, which keeps such an addition from passing unnoticed.
  EXPECT_EQ(SameAsEnglish(true, kOwnSameAsEnglish).size(), 42u);
  // A null entry means that the table has no text of its own for the key. This makes sure that a
  // review text, though worded in English, is really present in the Chinese table.
  EXPECT_NE(c.table->entries[Translations::IndexOf(u"connectionReview.importHint")], nullptr);
  // The number is put directly before 毫秒 without a blank: 延迟：{delay}毫秒 with 120 gives 延迟：120毫秒.
  EXPECT_EQ(root->pages().proxies().delay().result(120), QString::fromUtf8(c.delay_120));
  // The marks around the name come from the template and differ by locale: ASCII quotes in the
  // mainland text, corner brackets in the Taiwan one.
  EXPECT_EQ(root->pages().profiles().activeProfileName("A"), QString::fromUtf8(c.active_a));
  // Here the argument stands in the middle of the sentence, between the verb and its outcome, so
  // the text on both sides of it is checked.
  EXPECT_EQ(root->pages().profiles().msg().update().failureNamed("A"),
            QString::fromUtf8(c.failure_a));
  // The same method is called below with a number and with a string.
  const auto& subscription = root->components().subscriptionInfo();
  // For the mainland tree this builds 剩余 3 天. The last character is a char16_t literal because it
  // fits one UTF-16 unit but not a plain char.
  EXPECT_EQ(subscription.remainingDuration(3), QString::fromUtf8(c.remaining) + " 3 " + u'天');
  // A string argument goes into the same place as a number. With the infinity sign the result is
  // 剩余 ∞ 天, blanks included, so a duration without a numeric value still reads as a sentence.
  EXPECT_EQ(subscription.remainingDuration(QString::fromUtf8("\u221e")),
            QString::fromUtf8(c.remaining) + QString::fromUtf8(" \u221e 天"));
  // The title comes first, directly followed by the one piece.
  EXPECT_EQ(root->dialogs().newVersion().msg(),
            root->common().appTitle() + QString::fromUtf8(c.new_version_piece));
  // Compares the node method with the lookup by path. An empty optional equals no string, so a
  // path that finds nothing fails here instead of passing quietly.
  EXPECT_EQ(root->errors().tarvex().missingPrivilegeMsg(),
            TextAt(*root, "errors.tarvex.missingPrivilegeMsg"));
  // Output is captured from here on because forming a plural text writes the fallback notice each
  // time, which would flood the test log. The captured text is thrown away after the loop.
  const auto& interval = root->common().interval();
  ::testing::internal::CaptureStdout();
  // The checks inside use EXPECT, which carries on after a failure, so the loop always reaches the
  // call that ends the capture. An ASSERT would return with stdout still redirected, and
  // GoogleTest allows only one stdout capture at a time.
  for (int n : {0, 1, 2, 5, 21, 100}) {
    // Both sides are computed, so this shows only that the two routes agree; the wording itself is
    // held by kHours. The argument is passed by the name "n", and the count is streamed to tell
    // which one failed.
    EXPECT_EQ(interval.hour(n), CallText(*root, "common.interval.hour", {{"n", n}})) << n;
    EXPECT_EQ(interval.day(n), CallText(*root, "common.interval.day", {{"n", n}})) << n;
  }
  ::testing::internal::GetCapturedStdout();
}

TEST(l10n_zh_CN, NodeMethods) {
  // The values follow the field order of NodeCase. The two texts with a name show the mainland
  // style: ASCII quotes, with a blank wherever a Chinese character stands outside them.
  ExpectNodeMethods({&kTableZhCn, "延迟：120毫秒", "当前配置文件：\"A\"", "更新 \"A\" 失败", "剩余",
                     " 的新版本已发布。您想现在更新吗？"});
}

TEST(l10n_zh_TW, NodeMethods) {
  // The same calls with Taiwan wording: corner brackets directly against the text, and 立即更新 where
  // the mainland message says 现在更新.
  ExpectNodeMethods({&kTableZhTw, "延遲：120毫秒", "目前設定檔：「A」", "更新「A」失敗", "剩餘",
                     " 的新版本已發布。您想立即更新嗎？"});
}

// A term of the other locale found in a text, unless the text is one that is quoted as written
// or the term is part of a longer word of this locale.
struct Allowed {
  // Matched against the whole key, not as a prefix.
  const char* key;  // null: any text
  // Must equal the searched term exactly. An exception for 源 therefore leaves the longer term 源代码
  // under full search.
  const char* term;
  // The longer word is cut out before the search, so the term is still reported where it stands
  // outside that word.
  const char* word;  // null: the term itself
};

// Searches each text of the table for each term of the other locale and returns a "key: term" line
// per hit, so one run lists all slips. The flag tw names the locale of the table, not of the
// terms: true searches a Taiwan table for mainland terms. The result is empty when nothing is
// found.
std::vector<std::string> ForeignTerms(const LocaleTable& table, bool tw,
                                      std::initializer_list<Allowed> allowed) {
  std::vector<std::string> found;
  for (const Literal& literal : Literals(table)) {
    for (const TermPair& pair : kTermPairs) {
      // The side of the pair that does not belong to the table's own locale.
      const QString term = QString::fromUtf8(tw ? pair.cn : pair.tw);
      // A fresh copy for each pair, since exceptions are cut out of it. Reusing the copy would let
      // an exception made for one term hide another term in the same text.
      QString text = literal.text;
      // Exceptions add up: for 源, both 來源 and 開源 are removed before the search, and a 源 left over
      // anywhere else still counts.
      for (const Allowed& a : allowed) {
        // An exception works only for its own term, so it cannot weaken the search for the others.
        if (term != QString::fromUtf8(a.term)) continue;
        // The null test must come first, because building a std::string from a null pointer is
        // undefined. The conversion also makes this a comparison of characters rather than of
        // addresses.
        if (a.key && std::string(a.key) != literal.key) continue;
        // Without a word, the term itself is removed everywhere in the text, which frees that text
        // from this one term entirely.
        text.replace(QString::fromUtf8(a.word ? a.word : a.term), QString());
      }
      // A text is listed once per pair however often the term occurs in it. A term that stands in
      // two pairs, such as 应用, is listed twice.
      if (text.contains(term))
        found.push_back(std::string(literal.key) + ": " + term.toStdString());
    }
  }
  return found;
}

TEST(l10n_zh_TW, KeepsToTaiwanTerms) {
  // The first two exceptions hold for any text, because 源 is a single character that is also part
  // of the correct Taiwan words for source and open source. The last two are bound to their keys,
  // so a further text that says 更改 fails until it is reworded or listed here.
  const std::vector<std::string> found = ForeignTerms(
      kTableZhTw, true,
      {{nullptr, "源", "來源"},
       {nullptr, "源", "開源"},
       // Quoted as written: these two say "更改" where the other texts say "變更".
       {"errors.tarvex.missingPrivilegeMsg", "更改", nullptr},
       {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg", "更改", nullptr}});
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // offending keys and terms.
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST(l10n_zh_CN, KeepsToMainlandTerms) {
  // No exceptions are needed here. The search is about wording as much as script: terms such as
  // 目前, 符合 and 取代 are written alike in both scripts and would still be reported in a mainland
  // text.
  EXPECT_EQ(ForeignTerms(kTableZhCn, false, {}), std::vector<std::string>{});
}

// Covers the basic block of Chinese characters, in which 天 is U+5929. Full-width punctuation such
// as ： (U+FF1A) and corner brackets lie outside it, so they do not count as Chinese characters in
// the checks below. Characters stored as surrogate pairs do not count either, since one UTF-16
// unit is tested at a time.
bool IsIdeograph(QChar c) { return c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff; }

// Labels end with the full-width colon and nothing after it; ellipses are three full stops.
void ExpectLabelPunctuation(const LocaleTable& table) {
  auto root = Translations::Create(table);
  // One index serves both arrays: kKeyInfos[i] describes the key whose text is table.entries[i].
  for (int i = 0; i < kKeyCount; ++i) {
    const std::string key = kKeyInfos[i].path;
    // Texts that take arguments or are composed need more than a lookup of their own entry, so
    // they are left out here. A null entry means the locale lacks the key and there is nothing to
    // check.
    if (kKeyInfos[i].kind != EntryKind::kPlain || !table.entries[i]) continue;
    // Dereferenced without a test, which leans on the filter just above: the key is plain and the
    // table has an entry for it.
    const QString text = *TextAt(*root, key.c_str());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test
    // that does not scan the rest of the key.
    if (key.rfind("dialogs.proxyInfo.", 0) == 0) {
      // Two truth values are compared, so the check works in both directions. 端口： must end with
      // the colon, and 是组, the text of isGroup, must not.
      EXPECT_EQ(text.endsWith(QString::fromUtf8("：")), key != "dialogs.proxyInfo.isGroup") << key;
    }
    // The review texts keep their English wording, so ASCII punctuation is right for them and the
    // rules below do not apply.
    if (key.rfind("connectionReview.", 0) == 0) continue;
    // The full-width colon already brings its own space. Labels like 当前版本： therefore end with it,
    // where a Latin-script label would add a blank.
    EXPECT_FALSE(text.contains(QString::fromUtf8("： "))) << key;
    // U+2026 is the single ellipsis character; texts such as 连接中... must spell it as three
    // separate full stops.
    EXPECT_FALSE(text.contains(QChar(0x2026))) << key;
    // Starts at 1 because each character is judged by the one before it. A text of one character
    // or none is passed over.
    for (qsizetype j = 1; j < text.size(); ++j) {
      // No ASCII colon, comma or question mark after a Chinese character.
      if (IsIdeograph(text[j - 1])) {
        // Only the character directly before decides, so the colon in a URL, which follows a Latin
        // letter, is accepted.
        EXPECT_FALSE(text[j] == u':' || text[j] == u',' || text[j] == u'?') << key;
      }
    }
  }
}

TEST(l10n_zh_CN, PunctuationAndQuotes) {
  ExpectLabelPunctuation(kTableZhCn);
  // ASCII quotes around arguments and quoted terms keep a blank from a Chinese character outside
  // them; the texts with arguments are read with each argument given as "A".
  auto root = Translations::Create(kTableZhCn);
  // Goes over all keys again, this time including texts with arguments, since those are the ones
  // that mostly put quotes around a value.
  for (int i = 0; i < kKeyCount; ++i) {
    const KeyInfo& info = kKeyInfos[i];
    std::optional<QString> text;
    // These two kinds need no arguments, so the path alone is enough to read them.
    if (info.kind == EntryKind::kPlain || info.kind == EntryKind::kComposite) {
      text = TextAt(*root, info.path);
    } else if (info.kind == EntryKind::kArgs) {
      // Made anew for each key, so it holds just the names that this key declares.
      NamedArgs args;
      // The value A is neither a quote nor a Chinese character, so it changes neither the pairing
      // of quotes nor the checks on their neighbours.
      for (int a = 0; a < info.arg_count; ++a)
        args.emplace(QString::fromUtf8(info.arg_names[a]), TextArg("A"));
      text = CallText(*root, info.path, args);
    }
    // Empty for kinds not read above and for lookups that give no text; both are passed over.
    if (!text) continue;
    // Opening and closing ASCII quotes look the same, so their role is worked out by counting: odd
    // ones open, even ones close.
    bool open = false;
    for (qsizetype j = 0; j < text->size(); ++j) {
      if ((*text)[j] != u'"') continue;
      // Flipped before the test, so true means that the current quote is an opening one. In 更新 "A"
      // 失败 the quote at index 3 opens and is checked against the blank at 2; the one at 5 closes
      // and is checked against the blank at 6.
      open = !open;
      if (open) {
        // The test on j covers a text that begins with a quote, such as "A" 更新成功. A full-width
        // colon before the quote is accepted, as in 当前配置文件："A", because it is not a Chinese
        // character.
        EXPECT_FALSE(j > 0 && IsIdeograph((*text)[j - 1])) << info.path;
      } else {
        // A closing quote may be the last character, so the bound is tested before the next one is
        // read.
        EXPECT_FALSE(j + 1 < text->size() && IsIdeograph((*text)[j + 1])) << info.path;
      }
    }
    // Still open at the end means an odd number of quotes, in which case the roles assigned above
    // cannot be relied on.
    EXPECT_FALSE(open) << info.path;
    // Corner brackets are the Taiwan style and have no place in the mainland texts.
    EXPECT_FALSE(text->contains(u'「') || text->contains(u'」')) << info.path;
  }
  // This text uses curly quotes set directly against Chinese characters. The loop above looks only
  // at the ASCII quote and would not notice a change here, so the whole text is compared.
  EXPECT_EQ(TextAt(*root, "dialogs.confirmation.perAppProxy.shareOnGithub.msg"),
            QString::fromUtf8("通过分享您选择的应用，可以帮助完善“自动选择”列表"));
}

TEST(l10n_zh_TW, PunctuationAndQuotes) {
  // The label rules are the same for both Chinese locales; only the quoting style below is
  // particular to this one.
  ExpectLabelPunctuation(kTableZhTw);
  // Quoted words and arguments stand in corner brackets, without blanks beside them.
  for (const Literal& literal : Literals(kTableZhTw)) {
    // A reference is enough, since nothing is cut from the text. No arguments are filled in here,
    // so a template is checked with its own brackets and blanks alone.
    const QString& t = literal.text;
    // Rules out the ASCII quote and the curly pair U+201C and U+201D, which leaves corner brackets
    // as the way to quote.
    EXPECT_FALSE(t.contains(u'"') || t.contains(QChar(0x201c)) || t.contains(QChar(0x201d)))
        << literal.key;
    // A blank is refused on either side of either bracket: 更新「A」失敗 passes, while 更新 「A」 失敗 fails.
    // This is the reverse of the mainland rule, so a text copied from that tree needs its blanks
    // removed along with its quotes.
    EXPECT_FALSE(t.contains(QString::fromUtf8(" 「")) || t.contains(QString::fromUtf8("「 ")) ||
                 t.contains(QString::fromUtf8(" 」")) || t.contains(QString::fromUtf8("」 ")))
        << literal.key;
  }
}

}  // namespace
}  // namespace app::core::localization::testing
