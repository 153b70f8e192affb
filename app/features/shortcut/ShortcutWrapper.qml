import QtQuick
import QtQuick.Controls
import QuarnVPN.Shortcut

// The interface's key bindings: Select activates the focused control; Ctrl+V and Meta+V paste
// the clipboard into the application (the add-profile sheet), repeating while held. Text fields
// take the paste keys first, so pasting into a field still pastes text.
FocusScope {
    id: wrapper
    default property alias content: holder.data
    Item { id: holder; anchors.fill: parent }

    Shortcut {
        objectName: "pasteShortcut"
        sequences: ["Ctrl+V", "Meta+V"]
        context: Qt.ApplicationShortcut
        autoRepeat: true
        onActivated: PasteIntent.invoke()
    }
    Shortcut {
        objectName: "selectShortcut"
        sequence: "Select"
        context: Qt.ApplicationShortcut
        onActivated: {
            const item = wrapper.Window.activeFocusItem
            if (item && typeof item.click === "function") item.click()
            else if (item && typeof item.clicked === "function") item.clicked()
        }
    }
}
