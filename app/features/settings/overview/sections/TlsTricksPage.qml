import QtQuick
import QuarnVPN.Localization
import QuarnVPN.Settings.Sections

// Rows that depend on fragmentation are enabled only while it is on.
SectionPage {
    titleText: Tr.lookup("pages.settings.tlsTricks.title")
    SwitchRow { optionKey: "enable-tls-fragment"; title: Tr.lookup("pages.settings.tlsTricks.enable") }
    OptionRow { optionKey: "fragment-packets"; title: Tr.lookup("pages.settings.tlsTricks.packets") }
    OptionRow { optionKey: "tls-fragment-size"; title: Tr.lookup("pages.settings.tlsTricks.size") }
    OptionRow { optionKey: "tls-fragment-sleep"; title: Tr.lookup("pages.settings.tlsTricks.sleep") }
    SwitchRow { optionKey: "force-hysteria2-obfs"; title: "Hysteria2 Obfuscation (Salamander)" }
    SwitchRow {
        optionKey: "enable-tls-mixed-sni-case"
        title: Tr.lookup("pages.settings.tlsTricks.mixedSniCase.enable")
    }
    SwitchRow {
        optionKey: "enable-tls-padding"
        title: Tr.lookup("pages.settings.tlsTricks.padding.enable")
    }
    OptionRow { optionKey: "tls-padding-size"; title: Tr.lookup("pages.settings.tlsTricks.padding.size") }
}
