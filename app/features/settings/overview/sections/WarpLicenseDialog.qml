import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Sections

// The consent to the WARP service's terms: the description with its two links, each reachable
// from the keyboard through an invisible focus target ahead of the text (the link is drawn green
// while its target holds the focus), then Decline and Agree. Any other way of closing declines.
ShellDialog {
    id: dialog
    objectName: "warpLicenseDialog"
    property string titleText: Tr.lookup("dialogs.warpLicense.title")
    title: titleText

    function targetKeys(target, id, event) {
        if (event.isAutoRepeat) return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter ||
                event.key === Qt.Key_Return || event.key === Qt.Key_Tab) {
            SettingsScreens.openWarpPage(id)
            event.accepted = true
        }
    }

    contentItem: ScrollView {
        clip: true
        ColumnLayout {
            width: dialog.availableWidth
            Item {
                id: termsTarget
                objectName: "warp-terms-of-service"
                focus: true
                activeFocusOnTab: true
                width: 0; height: 0
                Keys.onReleased: (event) => dialog.targetKeys(termsTarget, objectName, event)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Tab) event.accepted = true
                }
            }
            Item {
                id: privacyTarget
                objectName: "warp-privacy-policy"
                activeFocusOnTab: true
                width: 0; height: 0
                Keys.onReleased: (event) => dialog.targetKeys(privacyTarget, objectName, event)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Tab) event.accepted = true
                }
            }
            Label {
                objectName: "warpLicenseDescription"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: SettingsScreens.warpLicenseDescription(termsTarget.activeFocus,
                                                             privacyTarget.activeFocus)
                onLinkActivated: (link) => SettingsScreens.openWarpPage(link)
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "warpLicenseDecline"
            text: Tr.lookup("common.decline")
            flat: true
            onClicked: dialog.closeWith(false)
        }
        Button {
            objectName: "warpLicenseAgree"
            text: Tr.lookup("common.agree")
            flat: true
            onClicked: dialog.closeWith(true)
        }
    }
}
