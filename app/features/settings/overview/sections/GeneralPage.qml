import QtQuick
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget
import QuarnVPN.Settings.Sections

SectionPage {
    titleText: Tr.lookup("pages.settings.general.title")
    LocalePrefTile { width: parent.width }
    ThemeModePrefTile { width: parent.width }
    EnableAnalyticsPrefTile { width: parent.width }
    SwitchRow { optionKey: "auto-check-ip"; title: Tr.lookup("pages.settings.general.autoIpCheck") }
    ClosingPrefTile { width: parent.width }
    SwitchRow { optionKey: "auto-start"; title: Tr.lookup("pages.settings.general.autoStart") }
    SwitchRow { optionKey: "silent-start"; title: Tr.lookup("pages.settings.general.silentStart") }
    SwitchRow {
        optionKey: "memory-limit"
        title: Tr.lookup("pages.settings.general.memoryLimit")
        subtitle: Tr.lookup("pages.settings.general.memoryLimitMsg")
    }
    SwitchRow { optionKey: "debug-mode"; title: Tr.lookup("pages.settings.general.debugMode") }
    OptionRow { optionKey: "log-level"; title: Tr.lookup("pages.settings.general.logLevel") }
    OptionRow {
        optionKey: "connection-test-url"
        title: Tr.lookup("pages.settings.general.connectionTestUrl")
    }
    OptionRow { optionKey: "url-test-interval"; title: Tr.lookup("pages.settings.general.urlTestInterval") }
    OptionRow { optionKey: "clash-api-port"; title: Tr.lookup("pages.settings.general.clashApiPort") }
    SwitchRow {
        optionKey: "use-xray-core-when-possible"
        title: Tr.lookup("pages.settings.general.useXrayCoreWhenPossible")
        subtitle: Tr.lookup("pages.settings.general.useXrayCoreWhenPossibleMsg")
    }
}
