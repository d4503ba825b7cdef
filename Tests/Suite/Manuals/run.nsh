# help with a manual built into an image (its HII resource), and an
# application that carries one running normally.
help ManualApp
fs0:\ManualApp.efi
