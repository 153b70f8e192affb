import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget

// One radio row per option; choosing a row closes the dialog with its index. With `showFlag` a
// row whose text ends with a code in parentheses also shows that country's flag.
ShellDialog {
    id: dialog
    objectName: "settingPickerDialog"
    property string titleText: ""
    property var options: []
    property int selectedIndex: -1
    property bool showFlag: false
    property var actions: null

    title: titleText

    contentItem: ScrollView {
        implicitHeight: Math.min(column.implicitHeight, 420)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            Repeater {
                model: dialog.options
                delegate: RadioDelegate {
                    id: row
                    required property string modelData
                    required property int index
                    readonly property string flagCode:
                        dialog.showFlag ? PreferenceRules.flagCode(modelData) : ""
                    objectName: "pickerRow_" + index
                    Layout.fillWidth: true
                    text: modelData
                    checked: index === dialog.selectedIndex
                    rightPadding: flagLoader.active ? 32 + 24 : padding
                    onClicked: dialog.closeWith(index)
                    Loader {
                        id: flagLoader
                        active: row.flagCode.length > 0
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: IPCountryFlag { countryCode: row.flagCode; size: 32 }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "settingPickerReset"
            text: Tr.root.common.reset
            flat: true
            onClicked: {
                if (dialog.actions) dialog.actions.reset()
                dialog.close()
            }
        }
        Button {
            objectName: "settingPickerCancel"
            text: Tr.root.common.cancel
            flat: true
            onClicked: dialog.close()
        }
    }
}
