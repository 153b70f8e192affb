import QtQuick
import QtQuick.Controls

// A page with two controls side by side: Left and Right move between them and stop at the edges.
FocusScope {
    property var params
    Row {
        Button {
            id: first
            objectName: "firstButton"
            property int clicks: 0
            text: "first"
            focus: true
            KeyNavigation.right: second
            onClicked: clicks++
        }
        Button { id: second; objectName: "secondButton"; text: "second"; KeyNavigation.left: first }
        TextField { objectName: "pageField"; width: 200 }
    }
}
