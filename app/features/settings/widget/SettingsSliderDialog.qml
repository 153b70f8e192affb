import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget

// A slider from `from` to `to` in `steps` divisions with its value's label over it. The
// vertical arrows never change the value: Down moves the focus on to the buttons, Up does
// nothing. OK closes with the current value.
ShellDialog {
    id: dialog
    objectName: "settingsSliderDialog"
    property string titleText: ""
    property real value: 1
    property real from: 1
    property real to: 60
    property int steps: 60
    property var actions: null
    property real current: value

    title: titleText

    StandardButtonTexts { id: standardTexts }

    contentItem: ColumnLayout {
        Label {
            objectName: "settingsSliderLabel"
            Layout.alignment: Qt.AlignHCenter
            text: dialog.actions && typeof dialog.actions.label === "function"
                  ? dialog.actions.label(dialog.current) : String(dialog.current)
            textFormat: Text.PlainText
        }
        Slider {
            id: slider
            objectName: "settingsSlider"
            Layout.fillWidth: true
            from: dialog.from
            to: dialog.to
            stepSize: (dialog.to - dialog.from) / dialog.steps
            snapMode: Slider.SnapAlways
            value: dialog.value
            focus: true
            onMoved: dialog.current = value
            Keys.onPressed: (event) => {
                if (event.isAutoRepeat) return
                if (event.key === Qt.Key_Down) {
                    slider.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    event.accepted = true
                } else if (event.key === Qt.Key_Up) {
                    event.accepted = true
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "settingsSliderReset"
            text: Tr.root.common.reset
            flat: true
            onClicked: {
                if (dialog.actions) dialog.actions.reset()
                dialog.close()
            }
        }
        Button {
            objectName: "settingsSliderCancel"
            text: standardTexts.cancel
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "settingsSliderOk"
            text: standardTexts.ok
            flat: true
            onClicked: dialog.closeWith(dialog.current)
        }
    }
}
