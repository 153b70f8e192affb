import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The automatic-selection sheet of the current list: the switch, the update interval (1 to 7
// days in 7 divisions) and "Perform now" / "Reset to default". Opening it while automatic
// selection is off starts one download.
Drawer {
    id: sheet
    objectName: "autoAppsSelectionModal"
    edge: Qt.BottomEdge
    width: parent ? parent.width : 400

    property var model

    onOpened: model.autoSelectionSheetOpened()

    Connections {
        target: sheet.model
        function onCloseAutoSelectionSheet() { sheet.close() }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        RowLayout {
            Label {
                Layout.fillWidth: true
                text: sheet.model.text("pages.settings.routing.perAppProxy.autoSelection.title")
            }
            BusyIndicator { visible: sheet.model.busy; implicitWidth: 32; implicitHeight: 32 }
            Switch {
                objectName: "autoSwitch"
                visible: !sheet.model.busy
                checked: sheet.model.autoSelectionOn
                onToggled: sheet.model.setAutoSelection(checked)
            }
        }
        ColumnLayout {
            visible: sheet.model.autoSelectionOn
            MenuSeparator { Layout.fillWidth: true }
            RowLayout {
                Label {
                    Layout.fillWidth: true
                    text: sheet.model.text(
                        "pages.settings.routing.perAppProxy.autoSelection.autoUpdateInterval")
                }
                Label { text: sheet.model.intervalText(slider.value) }
            }
            Slider {
                id: slider
                objectName: "intervalSlider"
                Layout.fillWidth: true
                from: 1; to: 7
                stepSize: 6 / 7
                snapMode: Slider.SnapAlways
                value: sheet.model.autoUpdateInterval
                onMoved: sheet.model.autoUpdateInterval = value
                Keys.onUpPressed: nextItemInFocusChain(false).forceActiveFocus()
                Keys.onDownPressed: nextItemInFocusChain(true).forceActiveFocus()
                ToolTip.visible: pressed
                ToolTip.text: Math.round(value)
            }
            RowLayout {
                Button {
                    objectName: "performNow"
                    enabled: !sheet.model.busy
                    Layout.fillWidth: true
                    text: sheet.model.text("pages.settings.routing.perAppProxy.autoSelection.performNow")
                    onClicked: sheet.model.performNow()
                }
                Button {
                    objectName: "resetToDefault"
                    enabled: !sheet.model.busy
                    Layout.fillWidth: true
                    text: sheet.model.text(
                        "pages.settings.routing.perAppProxy.autoSelection.resetToDefault")
                    onClicked: sheet.model.resetToDefault()
                }
            }
        }
    }
}
