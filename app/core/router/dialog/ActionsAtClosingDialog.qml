import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization

// One radio row per action at closing, the current one marked; choosing a row closes the dialog
// with it ("ask", "hide", "exit").
ShellDialog {
    id: dialog
    objectName: "actionAtClosingDialog"
    property string current: "ask"
    title: Tr.lookup("pages.settings.general.actionAtClosing")
    contentItem: Column {
        Repeater {
            model: [
                { value: "ask", key: "dialogs.windowClosing.askEachTime" },
                { value: "hide", key: "common.hide" },
                { value: "exit", key: "common.exit" },
            ]
            delegate: RadioButton {
                required property var modelData
                objectName: "action_" + modelData.value
                text: Tr.lookup(modelData.key)
                checked: dialog.current === modelData.value
                onClicked: dialog.closeWith(modelData.value)
            }
        }
    }
}
