import QtQuick
import QtQuick.Controls

// The frame of the shell's dialogs: modal over a dimmed barrier; a click on the barrier closes
// it with no value. `closeWith(value)` closes it with a value.
Dialog {
    id: dialog
    property var closeValue: undefined
    property bool hasCloseValue: false
    signal dialogClosed(var value, bool hasValue)

    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(560, (parent ? parent.width : 560) - 48)

    function closeWith(value) {
        closeValue = value
        hasCloseValue = true
        close()
    }

    onClosed: dialogClosed(closeValue, hasCloseValue)
}
