import QtQuick
import QuarnVPN.Localization
import QuarnVPN.Settings.Sections

SectionPage {
    titleText: Tr.lookup("pages.settings.routing.title")
    OptionRow { optionKey: "region"; title: Tr.lookup("pages.settings.routing.region") }
    OptionRow {
        optionKey: "balancer-strategy"
        title: Tr.lookup("pages.settings.routing.balancerStrategy.title")
    }
    SwitchRow { optionKey: "block-ads"; title: Tr.lookup("pages.settings.routing.blockAds") }
    SwitchRow { optionKey: "bypass-lan"; title: Tr.lookup("pages.settings.routing.bypassLan") }
    SwitchRow {
        optionKey: "resolve-destination"
        title: Tr.lookup("pages.settings.routing.resolveDestination")
    }
    OptionRow { optionKey: "ipv6-mode"; title: Tr.lookup("pages.settings.routing.ipv6Route") }
}
