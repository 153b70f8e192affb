import QtQuick
import QtQuick.Controls

// The toolkit's own localised Cancel and OK labels, in upper case.
Item {
    visible: false
    readonly property string cancel: box.standardButton(DialogButtonBox.Cancel)
        ? box.standardButton(DialogButtonBox.Cancel).text.toUpperCase() : "CANCEL"
    readonly property string ok: box.standardButton(DialogButtonBox.Ok)
        ? box.standardButton(DialogButtonBox.Ok).text.toUpperCase() : "OK"
    DialogButtonBox { id: box; standardButtons: DialogButtonBox.Cancel | DialogButtonBox.Ok }
}
