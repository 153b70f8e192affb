import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Settings.Overview

// The quick-settings sheet: the service mode as two segments (system proxy, VPN), exactly one
// of them selected, and the WARP row, whose switch and tap store the option and whose long
// press closes the sheet and opens the WARP screen.
Pane {
    id: sheet
    signal closeRequested()
    implicitHeight: column.implicitHeight + topPadding + bottomPadding

    Connections {
        target: QuickSettings
        function onCloseRequested() { sheet.closeRequested() }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        RowLayout {
            objectName: "serviceModeSegments"
            Layout.alignment: Qt.AlignHCenter
            spacing: 0
            ButtonGroup { id: segments; exclusive: true }
            Repeater {
                model: QuickSettings.modeTexts
                delegate: Button {
                    objectName: "serviceModeSegment" + index
                    text: modelData
                    checkable: true
                    checked: QuickSettings.modeIndex === index
                    ButtonGroup.group: segments
                    onClicked: {
                        QuickSettings.selectMode(index)
                        checked = Qt.binding(() => QuickSettings.modeIndex === index)
                    }
                }
            }
        }

        ItemDelegate {
            id: warpRow
            objectName: "quickWarpRow"
            Layout.fillWidth: true
            onClicked: QuickSettings.toggleWarp()
            onPressAndHold: QuickSettings.openWarpOptions()
            contentItem: RowLayout {
                spacing: 16
                Label { text: "\u2601"; font.pixelSize: 20 }
                Label {
                    objectName: "quickWarpTitle"
                    Layout.fillWidth: true
                    text: QuickSettings.warpTitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Switch {
                    objectName: "quickWarpSwitch"
                    checked: QuickSettings.warpEnabled
                    onToggled: {
                        QuickSettings.setWarp(checked)
                        checked = Qt.binding(() => QuickSettings.warpEnabled)
                    }
                }
            }
        }
    }
}
