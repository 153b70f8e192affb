import QtQuick
import QuarnVPN.Localization
import QuarnVPN.Settings.Sections

SectionPage {
    titleText: Tr.lookup("pages.settings.inbound.title")
    OptionRow {
        optionKey: "windows-beta-service-mode-v1"
        title: Tr.lookup("pages.settings.inbound.serviceMode")
    }
    SwitchRow { optionKey: "strict-route"; title: Tr.lookup("pages.settings.inbound.strictRoute") }
    OptionRow {
        optionKey: "tun-implementation"
        title: Tr.lookup("pages.settings.inbound.tunImplementation")
    }
    OptionRow { optionKey: "mixed-port"; title: Tr.lookup("pages.settings.inbound.mixedPort") }
    OptionRow { optionKey: "direct-port"; title: Tr.lookup("pages.settings.inbound.directPort") }
    SwitchRow {
        optionKey: "allow-connection-from-lan"
        title: Tr.lookup("pages.settings.inbound.allowConnectionFromLan")
    }
}
