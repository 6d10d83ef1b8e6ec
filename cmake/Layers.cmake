# The source folders' layers, lowest first. A folder includes only its own layer's headers and
# those of the layers below it; folders sharing a layer (separated by |) include none of each
# other's. README.md ("Layout") states the same order; tests/layers checks both.
set(SELVO_LAYERS base dsp engine intake export shell "cli|app")

# Includes that go against the order and are not fixed yet, as "file:included header".
set(SELVO_LAYER_EXCEPTIONS)
