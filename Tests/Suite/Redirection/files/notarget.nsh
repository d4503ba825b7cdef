echo nothing >
