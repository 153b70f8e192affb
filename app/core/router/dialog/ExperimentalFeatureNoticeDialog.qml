import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Dialogs

ShellDialog {
    id: dialog
    objectName: "experimentalNoticeDialog"
    property bool noticeDisabled: false
    title: Tr.lookup("dialogs.experimentalNotice.title")
    contentItem: ScrollView {
        clip: true
        ColumnLayout {
            width: dialog.availableWidth
            Label {
                Layout.fillWidth: true
                text: Tr.lookup("dialogs.experimentalNotice.msg")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            CheckBox {
                objectName: "noticeDisable"
                text: Tr.lookup("dialogs.experimentalNotice.disable")
                checked: dialog.noticeDisabled
                onToggled: DialogNotifier.setExperimentalNoticeDisabled(checked)
            }
            ItemDelegate {
                objectName: "noticeSettings"
                Layout.fillWidth: true
                text: Tr.lookup("pages.settings.title") + "  \u203A"
                icon.name: "settings"
                onClicked: {
                    dialog.closeWith(false)
                    DialogNotifier.requestNavigation("settings")
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            text: Tr.lookup("common.cancel").toUpperCase()
            flat: true
            onClicked: dialog.closeWith(false)
        }
        Button {
            objectName: "noticeConnect"
            text: Tr.lookup("connection.connect")
            flat: true
            onClicked: dialog.closeWith(true)
        }
    }
}
