import QtQuick
import QtQuick.Controls

// A popup menu of items { title, icon, action, subItems }: an item without sub-items is an entry
// that runs its action, one with sub-items a submenu built the same way, to any depth. `builder`
// draws the control that opens it and is given `toggle`, which closes the menu when open and
// opens it otherwise.
Item {
    id: adaptive
    property var items: []
    property Component builder: null
    implicitWidth: opener.implicitWidth
    implicitHeight: opener.implicitHeight
    readonly property alias menu: rootMenu
    readonly property bool opened: rootMenu.opened

    function toggle() {
        if (rootMenu.opened) rootMenu.close()
        else rootMenu.popup(adaptive, 0, adaptive.height)
    }

    Loader {
        id: opener
        sourceComponent: adaptive.builder
        onLoaded: if (item.toggle !== undefined) item.toggle = adaptive.toggle
    }

    Component { id: entry; MenuItem {} }
    Component { id: submenu; Menu {} }

    function fill(menu, list) {
        for (const item of list) {
            if (item.subItems && item.subItems.length) {
                const sub = submenu.createObject(null, { title: item.title })
                if (item.icon) sub.icon.name = item.icon
                fill(sub, item.subItems)
                menu.addMenu(sub)
            } else {
                const e = entry.createObject(null, { text: item.title })
                if (item.icon) e.icon.name = item.icon
                if (item.action) e.triggered.connect(item.action)
                menu.addItem(e)
            }
        }
    }

    Menu { id: rootMenu; objectName: "adaptiveMenu" }
    function rebuild() {
        while (rootMenu.count) rootMenu.removeItem(rootMenu.itemAt(0))
        fill(rootMenu, items)
    }
    onItemsChanged: rebuild()
    Component.onCompleted: rebuild()
}
