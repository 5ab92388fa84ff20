(function (api) {
  const cmd = (name) => 'plugin:global-shortcut|' + name;
  const list = (shortcuts) => (Array.isArray(shortcuts) ? shortcuts : [shortcuts]).map(String);
  api.globalShortcut = Object.freeze({
    plugin: 'global-shortcut',
    call: (name, args = {}) => api.invoke(cmd(name), args),
    // `handler` gets {shortcut, state} with the state "Pressed" or "Released".
    register: (shortcuts, handler) =>
      api.invoke(cmd('register'), { shortcuts: list(shortcuts), handler: new api.Channel(handler) }),
    unregister: (shortcuts) => api.invoke(cmd('unregister'), { shortcuts: list(shortcuts) }),
    isRegistered: (shortcut) => api.invoke(cmd('is_registered'), { shortcut: String(shortcut) }),
    unregisterAll: () => api.invoke(cmd('unregister_all'), {}),
  });
})
