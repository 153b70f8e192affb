import QtQuick
import QuarnVPN.Localization
import QuarnVPN.Settings.Sections

SectionPage {
    titleText: Tr.lookup("pages.settings.dns.title")
    OptionRow { optionKey: "remote-dns-address"; title: Tr.lookup("pages.settings.dns.remoteDns") }
    OptionRow {
        optionKey: "remote-dns-domain-strategy"
        title: Tr.lookup("pages.settings.dns.remoteDnsDomainStrategy")
    }
    SwitchRow { optionKey: "enable-fake-dns"; title: Tr.lookup("pages.settings.dns.enableFakeDns") }
    OptionRow { optionKey: "direct-dns-address"; title: Tr.lookup("pages.settings.dns.directDns") }
    OptionRow {
        optionKey: "direct-dns-domain-strategy"
        title: Tr.lookup("pages.settings.dns.directDnsDomainStrategy")
    }
}
