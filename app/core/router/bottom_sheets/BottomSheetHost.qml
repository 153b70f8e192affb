import QtQuick
import QtQuick.Controls
import QuarnVPN.BottomSheets

// The screen that sheets open on: each sheet is a drawer from the bottom edge with the component
// registered for its name, dismissed by dragging it down or a click outside, and lifted above an
// on-screen keyboard. The add-profile and profiles sheets may grow to the full height.
Item {
    id: host
    anchors.fill: parent

    Component {
        id: sheetFrame
        Drawer {
            id: drawer
            property string sheetName
            property var sheetArguments: ({})
            property url component
            signal sheetClosed()
            edge: Qt.BottomEdge
            modal: true
            width: parent ? parent.width : 0
            readonly property real keyboardInset: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
            height: Math.min(loader.implicitHeight + keyboardInset,
                             (parent ? parent.height : 0) * (BottomSheetsNotifier.isFullHeight(sheetName) ? 1 : 9 / 16))
            bottomPadding: keyboardInset
            Loader {
                id: loader
                anchors.fill: parent
                Component.onCompleted: setSource(drawer.component, drawer.sheetArguments)
            }
            // A sheet that closes itself asks with its `closeRequested` signal.
            Connections {
                target: loader.item
                ignoreUnknownSignals: true
                function onCloseRequested() { drawer.close() }
            }
            onClosed: sheetClosed()
        }
    }

    function open(id, name, args) {
        const url = BottomSheetsNotifier.componentOf(name)
        if (url.toString() === "") {
            BottomSheetsNotifier.finish(id)
            return
        }
        const sheet = sheetFrame.createObject(Overlay.overlay || host,
                                              { sheetName: name, sheetArguments: args, component: url })
        sheet.sheetClosed.connect(() => {
            BottomSheetsNotifier.finish(id)
            sheet.destroy()
        })
        sheet.open()
    }

    Connections {
        target: BottomSheetsNotifier
        function onOpenRequested(id, name, args) { host.open(id, name, args) }
    }
    Component.onCompleted: BottomSheetsNotifier.host = host
    Component.onDestruction: if (BottomSheetsNotifier.host === host) BottomSheetsNotifier.host = null
}
