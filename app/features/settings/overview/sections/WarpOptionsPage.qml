import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget
import QuarnVPN.Settings.Sections

// The WARP screen: every row but the switch is enabled only while WARP is on; the generate row
// shows a spinner while a generation runs and the missing configuration in the error colour.
SectionPage {
    titleText: "WARP"
    Component.onCompleted: SettingsScreens.warpScreenOpened()

    SwitchRow { optionKey: "enable-warp"; title: Tr.lookup("pages.settings.warp.enable") }
    ItemDelegate {
        id: generate
        objectName: "row_generate-warp"
        width: parent.width
        readonly property string subtitle: SettingsScreens.revision >= 0 ? SettingsScreens.subtitle("generate-warp") : ""
        enabled: SettingsScreens.revision >= 0 && SettingsScreens.enabled("generate-warp")
        opacity: enabled ? 1 : 0.5
        onClicked: SettingsScreens.tap("generate-warp")
        contentItem: RowLayout {
            ColumnLayout {
                Layout.fillWidth: true
                Label { text: Tr.lookup("pages.settings.warp.generateConfig"); textFormat: Text.PlainText }
                Label {
                    objectName: "generateWarpSubtitle"
                    visible: generate.subtitle !== ""
                    text: generate.subtitle
                    textFormat: Text.PlainText
                    color: "#b3261e"
                    font.pixelSize: 12
                }
            }
            BusyIndicator {
                objectName: "generateWarpBusy"
                visible: SettingsScreens.warpLoading
                running: visible
                implicitWidth: 24
                implicitHeight: 24
            }
        }
    }
    OptionRow { optionKey: "warp-detour-mode"; title: Tr.lookup("pages.settings.warp.detourMode") }
    OptionRow { optionKey: "warp-license-key"; title: Tr.lookup("pages.settings.warp.licenseKey") }
    OptionRow { optionKey: "warp-clean-ip"; title: Tr.lookup("pages.settings.warp.cleanIp") }
    OptionRow { optionKey: "warp-port"; title: Tr.lookup("pages.settings.warp.port") }
    OptionRow { optionKey: "warp-noise"; title: Tr.lookup("pages.settings.warp.noise.count") }
    OptionRow { optionKey: "warp-noise-mode"; title: Tr.lookup("pages.settings.warp.noise.mode") }
    OptionRow { optionKey: "warp-noise-size"; title: Tr.lookup("pages.settings.warp.noise.size") }
    OptionRow { optionKey: "warp-noise-delay"; title: Tr.lookup("pages.settings.warp.noise.delay") }
}
